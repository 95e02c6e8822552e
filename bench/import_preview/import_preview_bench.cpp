// Opening an export of 10,000 entries for an import into a book of 10,000: book_import_preview through the real
// dispatcher (the file opened, the book reloaded, the plan made and answered, the import kept waiting), beside
// the floor that any opening of that file pays: one key derivation with the file's parameters and one
// decryption of its ciphertext, measured in the same run.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchkit/benchkit.hpp"
#include "benchkit/commands.hpp"
#include "book/book_file.hpp"
#include "transfer/export_file.hpp"
#include "json/writer.hpp"
#include "sealed/seal.hpp"
#include "store/atomic_write.hpp"

namespace {

using namespace pellora;

constexpr const char* passphrase = "correct horse battery staple";

book::Entry device_entry(int i, const std::string& prefix) {
    return book::Entry{prefix + std::to_string(100000 + i),
                       "Router " + std::to_string(i),
                       "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1",
                       "admin",
                       i % 2 ? book::Store::none : book::Store::credman,
                       i % 7 ? "" : "lab"};
}

}  // namespace

int main() {
    benchkit::DataFolder folder;

    // The book: 10,000 entries. The export: the same devices from another PC (other ids), a tenth of them
    // renamed there, a tenth new, and a password for every fourth.
    std::vector<book::Entry> mine;
    transfer::Payload theirs;
    for (int i = 0; i < 10000; ++i) {
        mine.push_back(device_entry(i, "here-"));
        book::Entry entry = device_entry(i % 10 == 9 ? i + 20000 : i, "there-");
        if (i % 10 == 3) entry.name += " (renamed)";
        if (i % 4 == 0) theirs.passwords.emplace(entry.id, cred::Secret("password " + std::to_string(i)));
        theirs.entries.push_back(std::move(entry));
    }
    if (!store::write_atomically(folder / "addressbook.json", book::book_text(mine, {}),
                                 {.most_bytes = store::not_read_back}))
        return 1;
    auto sealed = transfer::seal_export(theirs, passphrase, sealed::system_random());
    if (!sealed) return 1;
    const std::string file_text = *sealed;

    benchkit::CommandLayer layer(folder.facts());

    json::Writer arguments;
    arguments.begin_object().member("text", file_text).member("passphrase", passphrase).end_object();
    const std::string preview_arguments = arguments.take();
    std::size_t answer_size = 0;
    auto preview = [&] { answer_size = layer.call("book_import_preview", preview_arguments).text.size(); };
    auto floor = [&] {
        auto file = sealed::parse_sealed_file(file_text);
        if (!file) std::abort();
        auto key = sealed::derive_key(passphrase, file->kdf);
        if (!key) std::abort();
        if (!sealed::open_with_key(*file, sealed::export_tag, *key)) std::abort();
    };

    // In turn, so that a change of the machine's load weighs on both alike.
    const auto [opened, least] = benchkit::measure_in_turn(preview, floor, 7, 3.0, 30);

    benchkit::Report report("import preview, 10,000 entries against 10,000");
    report.value("export file", std::to_string(file_text.size() / 1024) + " KiB");
    report.time("floor: one key derivation + one decryption (median)", least);
    report.time("book_import_preview (median)", opened);
    report.value("preview answer", std::to_string(answer_size / 1024) + " KiB");
    const bool goal_met = opened.median <= 1.2 * least.median;
    report.ratio("book_import_preview / floor", opened, least, goal_met ? "goal <= 1.2: met" : "goal <= 1.2: MISSED");
    report.print();
    return 0;
}
