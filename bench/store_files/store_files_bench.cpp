// Reading and writing an address book of 10,000 entries with the program's own code: the strict reader alone,
// the book's reader (parse and decode into the book's records) against its floor, the book's writer, and one
// atomic write of the file (with its flushes).
//
// The floor does the same work written plainly: nlohmann's DOM parse of the same bytes, then the same records
// read out of the tree (every member the book's reader reads, each checked for its type, the store word
// matched). It leaves out what is the strict reader's own: positions for messages, a member given twice,
// unknown members and the array form of a record. Goal: the book's reader within 1.5 times the floor. nlohmann's
// parse alone, which decodes nothing, is shown too, as it was the floor before.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "book/book.hpp"
#include "book/book_file.hpp"
#include "json/reader.hpp"
#include "store/atomic_write.hpp"

namespace {

using namespace pellora;

book::Book make_book(int count) {
    book::Book book;
    char id[17];
    for (int i = 0; i < count; ++i) {
        std::snprintf(id, sizeof id, "%016x", i * 2654435761u);
        book::Entry e;
        e.id = id;
        e.name = "Router " + std::to_string(i) + " – lantai " + std::to_string(i % 12);
        e.address = i % 5 == 0 ? "[fe80::" + std::to_string(i % 9999) + "%eth0]:17845"
                               : "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                                     std::to_string(i % 256);
        e.user = i % 3 ? "admin" : "operator";
        e.store = static_cast<book::Store>(i % 3);
        e.group = i % 4 ? "site-" + std::to_string(i % 40) : "";
        book.entries.push_back(std::move(e));
    }
    for (int w = 0; w < 50; ++w) {
        book::Workspace ws{"ws" + std::to_string(w), "Workspace " + std::to_string(w), {}};
        for (int i = w; i < count; i += 97) ws.entries.push_back(book.entries[i].id);
        book.workspaces.push_back(std::move(ws));
    }
    return book;
}

// The floor's decoding: the book's two lists read out of nlohmann's tree, plainly. False for a text the book's
// reader would refuse for a wrong type or a missing member.
bool plain_string(const nlohmann::json& object, const char* key, std::string& out) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    out = found->get_ref<const std::string&>();
    return true;
}

bool plain_records(const std::string& bytes, book::BookLists& out) {
    const auto tree = nlohmann::json::parse(bytes, nullptr, false);
    if (tree.is_discarded() || !tree.is_object()) return false;
    out = book::BookLists{};
    if (auto entries = tree.find("entries"); entries != tree.end()) {
        if (!entries->is_array()) return false;
        out.entries.reserve(entries->size());
        for (const auto& e : *entries) {
            if (!e.is_object()) return false;
            book::Entry entry;
            std::string store;
            if (!plain_string(e, "id", entry.id) || !plain_string(e, "name", entry.name) ||
                !plain_string(e, "address", entry.address) || !plain_string(e, "user", entry.user) ||
                !plain_string(e, "store", store))
                return false;
            auto word = book::store_from_word(store);
            if (!word) return false;
            entry.store = *word;
            if (e.contains("group") && !plain_string(e, "group", entry.group)) return false;
            out.entries.push_back(std::move(entry));
        }
    }
    if (auto workspaces = tree.find("workspaces"); workspaces != tree.end()) {
        if (!workspaces->is_array()) return false;
        out.workspaces.reserve(workspaces->size());
        for (const auto& w : *workspaces) {
            if (!w.is_object()) return false;
            book::Workspace workspace;
            if (!plain_string(w, "id", workspace.id) || !plain_string(w, "name", workspace.name)) return false;
            auto ids = w.find("entries");
            if (ids == w.end() || !ids->is_array()) return false;
            workspace.entries.reserve(ids->size());
            for (const auto& id : *ids) {
                if (!id.is_string()) return false;
                workspace.entries.push_back(id.get_ref<const std::string&>());
            }
            out.workspaces.push_back(std::move(workspace));
        }
    }
    return true;
}

}  // namespace

int main() {
    book::Book book = make_book(10000);
    const std::string bytes = book::book_text(book.entries, book.workspaces);

    // The reader, and the floor, must give back what was written before their speed means anything.
    {
        auto again = book::book_from_text(bytes);
        if (!again || book::book_text(again->entries, again->workspaces) != bytes) {
            std::fprintf(stderr, "the book's reader did not read back the written book\n");
            return 1;
        }
        book::BookLists plain;
        if (!plain_records(bytes, plain) || book::book_text(plain.entries, plain.workspaces) != bytes) {
            std::fprintf(stderr, "the floor did not read back the written book\n");
            return 1;
        }
    }

    auto strict_tree = benchkit::measure([&] {
        auto tree = json::parse(bytes);
        if (!tree) std::abort();
    });
    // The reader and its floor in turn, so that a change of the machine's load weighs on both alike.
    auto [strict_records, floor] = benchkit::measure_in_turn(
        [&] {
            if (!book::book_from_text(bytes)) std::abort();
        },
        [&] {
            book::BookLists plain;
            if (!plain_records(bytes, plain)) std::abort();
        });
    auto dom = benchkit::measure([&] {
        auto parsed = nlohmann::json::parse(bytes);
        if (parsed.is_discarded()) std::abort();
    });
    auto writing = benchkit::measure([&] {
        if (book::book_text(book.entries, book.workspaces).size() != bytes.size()) std::abort();
    });

    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pellora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path target = folder / "addressbook.json";
    auto atomic = benchkit::measure(
        [&] {
            if (!store::write_atomically(target, bytes, {.most_bytes = store::not_read_back})) std::abort();
        },
        20, 1.0, 200);
    std::filesystem::remove_all(folder);

    benchkit::Report report("address book of 10,000 entries (" + std::to_string(bytes.size() / 1024) + " KiB)");
    report.throughput("strict reader: parse to tree", strict_tree, bytes.size());
    report.throughput("book reader: parse and decode records", strict_records, bytes.size());
    report.throughput("floor: nlohmann DOM parse and the same records, plainly", floor, bytes.size());
    report.ratio("book reader (records) / floor", strict_records, floor, "time ratio; goal at most 1.50x");
    report.throughput("nlohmann DOM parse alone (same bytes)", dom, bytes.size());
    report.ratio("book reader (records) / nlohmann DOM parse alone", strict_records, dom,
                 "time ratio; the former floor, which decodes nothing");
    report.throughput("book writer", writing, bytes.size());
    report.time("one atomic write of the file", atomic);
    report.print();
    return 0;
}
