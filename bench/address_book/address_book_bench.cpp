// The address book at a size no person reaches by hand: book_list and book_save through the real dispatcher
// over 10,000 entries, beside the floor that any whole-file store pays: one plain read of addressbook.json and
// one atomic write of the same bytes, measured in the same run.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchkit/benchkit.hpp"
#include "benchkit/commands.hpp"
#include "book/book_file.hpp"
#include "store/atomic_write.hpp"
#include "store/read_file.hpp"

namespace {

using namespace pellora;

std::vector<book::Entry> ten_thousand_entries() {
    std::vector<book::Entry> entries;
    for (int i = 0; i < 10000; ++i)
        entries.push_back(book::Entry{"entry-" + std::to_string(100000 + i), "Router " + std::to_string(i),
                                      "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1", "admin",
                                      i % 2 ? book::Store::none : book::Store::credman, i % 7 ? "" : "lab"});
    return entries;
}

}  // namespace

int main() {
    benchkit::DataFolder folder;
    const auto book_path = folder / "addressbook.json";
    if (!store::write_atomically(book_path, book::book_text(ten_thousand_entries(), {}),
                                 {.most_bytes = store::not_read_back}))
        return 1;
    const auto file_size = std::filesystem::file_size(book_path);
    benchkit::CommandLayer layer(folder.facts());
    auto call = [&](const char* command, const std::string& arguments) {
        return layer.call(command, arguments).text.size();
    };

    auto read_and_write = [&] {
        auto bytes = store::read_store_file(book_path);
        if (!bytes || !*bytes) std::abort();
        if (!store::write_atomically(book_path, **bytes, {.most_bytes = store::not_read_back})) std::abort();
    };
    int n = 0;
    auto save_one = [&] {
        call("book_save", R"({"req":{"entry":{"id":"entry-100042","name":"Renamed )" + std::to_string(++n) +
                              R"(","address":"10.0.0.42","user":"admin","store":"none","group":""}}})");
    };
    // The floor and book_save in alternating rounds, so that a change of the machine's load (other programs
    // flushing to the same disk) weighs on both alike; each keeps its middle round.
    std::vector<benchkit::Stats> floors, saves;
    for (int round = 0; round < 3; ++round) {
        floors.push_back(benchkit::measure(read_and_write));
        saves.push_back(benchkit::measure(save_one));
    }
    auto middle = [](std::vector<benchkit::Stats> rounds) {
        std::sort(rounds.begin(), rounds.end(), [](const auto& a, const auto& b) { return a.median < b.median; });
        return rounds[rounds.size() / 2];
    };
    const auto floor = middle(floors);
    const auto save = middle(saves);
    std::size_t answer_size = 0;
    const auto list = benchkit::measure([&] { answer_size = call("book_list", "{}"); });

    benchkit::Report report("address book, 10,000 entries");
    report.value("addressbook.json", std::to_string(file_size / 1024) + " KiB");
    report.time("floor: plain read + atomic write (median)", floor);
    report.time("book_list (median)", list);
    report.value("book_list answer", std::to_string(answer_size / 1024) + " KiB");
    report.time("book_save (median)", save);
    const bool goal_met = save.median <= 1.3 * floor.median;
    report.ratio("book_save / floor", save, floor, goal_met ? "goal <= 1.3: met" : "goal <= 1.3: MISSED");
    report.ratio("book_list / floor", list, floor);
    report.print();
    return 0;
}
