// Reading and writing an address book of 10,000 entries with the program's own code: the strict reader alone,
// the book's reader (parse and decode) against nlohmann's plain DOM parse of the same bytes, the book's writer,
// and one atomic write of the file (with its flushes).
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

Book make_book(int count) {
    Book book;
    char id[17];
    for (int i = 0; i < count; ++i) {
        std::snprintf(id, sizeof id, "%016x", i * 2654435761u);
        Entry e;
        e.id = id;
        e.name = "Router " + std::to_string(i) + " – lantai " + std::to_string(i % 12);
        e.address = i % 5 == 0 ? "[fe80::" + std::to_string(i % 9999) + "%eth0]:17845"
                               : "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                                     std::to_string(i % 256);
        e.user = i % 3 ? "admin" : "operator";
        e.store = static_cast<Store>(i % 3);
        e.group = i % 4 ? "site-" + std::to_string(i % 40) : "";
        book.entries.push_back(std::move(e));
    }
    for (int w = 0; w < 50; ++w) {
        Workspace ws{"ws" + std::to_string(w), "Workspace " + std::to_string(w), {}};
        for (int i = w; i < count; i += 97) ws.entries.push_back(book.entries[i].id);
        book.workspaces.push_back(std::move(ws));
    }
    return book;
}

}  // namespace

int main() {
    Book book = make_book(10000);
    const std::string bytes = book_text(book.entries, book.workspaces);

    // The reader must give back what was written before its speed means anything.
    {
        auto again = book_from_text(bytes);
        if (!again || book_text(again->entries, again->workspaces) != bytes) {
            std::fprintf(stderr, "the book's reader did not read back the written book\n");
            return 1;
        }
    }

    auto strict_tree = benchkit::measure([&] {
        auto tree = json::parse(bytes);
        if (!tree) std::abort();
    });
    auto strict_records = benchkit::measure([&] {
        if (!book_from_text(bytes)) std::abort();
    });
    auto dom = benchkit::measure([&] {
        auto parsed = nlohmann::json::parse(bytes);
        if (parsed.is_discarded()) std::abort();
    });
    auto writing = benchkit::measure([&] {
        if (book_text(book.entries, book.workspaces).size() != bytes.size()) std::abort();
    });

    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pellora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path target = folder / "addressbook.json";
    auto atomic = benchkit::measure(
        [&] {
            if (!store::write_atomically(target, bytes)) std::abort();
        },
        20, 1.0, 200);
    std::filesystem::remove_all(folder);

    benchkit::Report report("address book of 10,000 entries (" + std::to_string(bytes.size() / 1024) + " KiB)");
    report.throughput("strict reader: parse to tree", strict_tree, bytes.size());
    report.throughput("book reader: parse and decode records", strict_records, bytes.size());
    report.throughput("nlohmann DOM parse (same bytes)", dom, bytes.size());
    report.ratio("book reader (records) / nlohmann DOM", strict_records, dom, "time ratio; goal at most 1.50x");
    report.throughput("book writer", writing, bytes.size());
    report.time("one atomic write of the file", atomic);
    report.print();
    return 0;
}
