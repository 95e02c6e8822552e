// Reading and writing an address-book-shaped file of 10,000 entries: the strict reader against nlohmann's plain
// DOM parse of the same bytes, the pretty writer, and one atomic write of the file (with its flushes).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/atomic_write.hpp"

namespace {

using namespace pellora;

enum class Store { none, credman, vault };

struct Entry {
    std::string id, name, address, user;
    Store store = Store::none;
    std::string group;
};

struct Workspace {
    std::string id, name;
    std::vector<std::string> entries;
};

struct Book {
    std::vector<Entry> entries;
    std::vector<Workspace> workspaces;
};

Result<void> read_value(const json::Value& v, Store& out) {
    auto index = json::read_variant(v, {"none", "credman", "vault"});
    if (!index) return index.failure();
    out = static_cast<Store>(*index);
    return ok();
}

Result<void> read_value(const json::Value& v, Entry& e) {
    return json::read_record(v, "struct Entry",
                             {json::field("id", e.id), json::field("name", e.name), json::field("address", e.address),
                              json::field("user", e.user), json::field("store", e.store),
                              json::optional_field("group", e.group)});
}

Result<void> read_value(const json::Value& v, Workspace& w) {
    return json::read_record(v, "struct Workspace",
                             {json::field("id", w.id), json::field("name", w.name), json::field("entries", w.entries)});
}

Result<void> read_value(const json::Value& v, Book& b) {
    return json::read_record(v, "struct BookFile", {json::optional_field("entries", b.entries),
                                                     json::optional_field("workspaces", b.workspaces)});
}

const char* store_word(Store s) { return s == Store::none ? "none" : s == Store::credman ? "credman" : "vault"; }

std::string write_book(const Book& book) {
    json::Writer w(json::Layout::pretty);
    w.begin_object().key("entries").begin_array();
    for (const Entry& e : book.entries)
        w.begin_object()
            .member("id", e.id)
            .member("name", e.name)
            .member("address", e.address)
            .member("user", e.user)
            .member("store", store_word(e.store))
            .member("group", e.group)
            .end_object();
    w.end_array().key("workspaces").begin_array();
    for (const Workspace& ws : book.workspaces) {
        w.begin_object().member("id", ws.id).member("name", ws.name).key("entries").begin_array();
        for (const auto& id : ws.entries) w.string(id);
        w.end_array().end_object();
    }
    w.end_array().end_object();
    return w.take();
}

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
    const Book book = make_book(10000);
    const std::string bytes = write_book(book);

    // The reader must give back what was written before its speed means anything.
    {
        auto tree = json::parse(bytes);
        Book again;
        if (!tree || !read_value(*tree, again) || write_book(again) != bytes) {
            std::fprintf(stderr, "the strict reader did not read back the written book\n");
            return 1;
        }
    }

    auto strict_tree = benchkit::measure([&] {
        auto tree = json::parse(bytes);
        if (!tree) std::abort();
    });
    auto strict_records = benchkit::measure([&] {
        auto tree = json::parse(bytes);
        Book read;
        if (!tree || !read_value(*tree, read)) std::abort();
    });
    auto dom = benchkit::measure([&] {
        auto parsed = nlohmann::json::parse(bytes);
        if (parsed.is_discarded()) std::abort();
    });
    auto writing = benchkit::measure([&] {
        if (write_book(book).size() != bytes.size()) std::abort();
    });

    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("pellora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto atomic = benchkit::measure([&] {
        if (!store::write_atomically(folder / "addressbook.json", bytes)) std::abort();
    }, 20, 1.0, 200);
    std::filesystem::remove_all(folder);

    benchkit::Report report("address book of 10,000 entries (" + std::to_string(bytes.size() / 1024) + " KiB)");
    report.throughput("strict reader: parse to tree", strict_tree, bytes.size());
    report.throughput("strict reader: parse and decode records", strict_records, bytes.size());
    report.throughput("nlohmann DOM parse (same bytes)", dom, bytes.size());
    report.ratio("strict reader (records) / nlohmann DOM", strict_records, dom, "time ratio; goal at most 1.50x");
    report.throughput("pretty writer", writing, bytes.size());
    report.time("one atomic write of the file", atomic);
    report.print();
    return 0;
}
