#include "book/book_file.hpp"

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/atomic_write.hpp"
#include "store/read_file.hpp"

namespace pellora::book {

// Readers of the records, found by the JSON decoders inside lists and other records.
Result<void> read_value(const json::Value& v, Store& out) {
    auto index = json::read_variant(v, {"none", "credman", "vault"});
    if (!index) return index.failure();
    out = static_cast<Store>(*index);
    return ok();
}

Result<void> read_value(const json::Value& v, Entry& out) {
    out = Entry{};
    return json::read_record(v, "struct Entry",
                             {json::field("id", out.id), json::field("name", out.name),
                              json::field("address", out.address), json::field("user", out.user),
                              json::field("store", out.store), json::optional_field("group", out.group)});
}

Result<void> read_value(const json::Value& v, Workspace& out) {
    out = Workspace{};
    return json::read_record(v, "struct Workspace",
                             {json::field("id", out.id), json::field("name", out.name),
                              json::field("entries", out.entries)});
}

namespace {

Result<void> read_book_file(const json::Value& v, BookLists& out) {
    return json::read_record(v, "struct BookFile",
                             {json::optional_field("entries", out.entries),
                              json::optional_field("workspaces", out.workspaces)});
}

}  // namespace

void write_entry(const Entry& entry, json::Writer& out) {
    out.begin_object()
        .member("id", entry.id)
        .member("name", entry.name)
        .member("address", entry.address)
        .member("user", entry.user)
        .member("store", store_word(entry.store))
        .member("group", entry.group)
        .end_object();
}

void write_workspace(const Workspace& workspace, json::Writer& out) {
    out.begin_object().member("id", workspace.id).member("name", workspace.name).key("entries").begin_array();
    for (const auto& id : workspace.entries) out.string(id);
    out.end_array().end_object();
}

std::string write_entry(const Entry& entry) {
    json::Writer out;
    write_entry(entry, out);
    return out.take();
}

std::string write_workspace(const Workspace& workspace) {
    json::Writer out;
    write_workspace(workspace, out);
    return out.take();
}

namespace {

// One entry's part of the file, from its "{" to its "}", in the writer's pretty form.
void append_entry_text(std::string& out, const Entry& e) {
    out += "{\n      \"id\": ";
    json::append_string(out, e.id);
    out += ",\n      \"name\": ";
    json::append_string(out, e.name);
    out += ",\n      \"address\": ";
    json::append_string(out, e.address);
    out += ",\n      \"user\": ";
    json::append_string(out, e.user);
    out += ",\n      \"store\": \"";
    out += store_word(e.store);
    out += "\",\n      \"group\": ";
    json::append_string(out, e.group);
    out += "\n    }";
}

std::size_t entry_text_size(const Entry& e) {
    return 128 + e.id.size() + e.name.size() + e.address.size() + e.user.size() + e.group.size();
}

// The file's text, and where each entry's part lies in it when `spans` is given.
std::string book_text(const std::vector<Entry>& entries, const std::vector<Workspace>& workspaces,
                      std::vector<TextSpan>* spans) {
    std::size_t size = 64;
    for (const auto& e : entries) size += entry_text_size(e);
    for (const auto& w : workspaces) size += 64 + w.id.size() + w.name.size() + w.entries.size() * 32;
    std::string out;
    out.reserve(size);
    if (spans) {
        spans->clear();
        spans->reserve(entries.size());
    }

    out += "{\n  \"entries\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += i ? ",\n    " : "\n    ";
        const std::size_t start = out.size();
        append_entry_text(out, entries[i]);
        if (spans) spans->push_back(TextSpan{start, out.size()});
    }
    out += entries.empty() ? "]" : "\n  ]";

    out += ",\n  \"workspaces\": [";
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
        const Workspace& w = workspaces[i];
        out += i ? ",\n    {\n      \"id\": " : "\n    {\n      \"id\": ";
        json::append_string(out, w.id);
        out += ",\n      \"name\": ";
        json::append_string(out, w.name);
        out += ",\n      \"entries\": [";
        for (std::size_t k = 0; k < w.entries.size(); ++k) {
            out += k ? ",\n        " : "\n        ";
            json::append_string(out, w.entries[k]);
        }
        out += w.entries.empty() ? "]" : "\n      ]";
        out += "\n    }";
    }
    out += workspaces.empty() ? "]" : "\n  ]";
    out += "\n}";
    return out;
}

}  // namespace

// Written straight into one buffer rather than through the general JSON writer: the layout of the file is
// fixed, and the whole book is written again on every change, however many entries it holds. The text is the
// writer's pretty form exactly.
std::string book_text(const std::vector<Entry>& entries, const std::vector<Workspace>& workspaces) {
    return book_text(entries, workspaces, nullptr);
}

Result<BookLists> book_from_text(std::string_view text) { return json::parse_as<BookLists>(text, read_book_file); }

Result<Book> book_from_bytes(const std::filesystem::path& path, const std::optional<std::string>& bytes) {
    Book book;
    book.path = path;
    if (!bytes) return book;  // no file yet: an empty book, not present
    auto lists = book_from_text(*bytes);
    if (!lists)
        return fail(path.string() + " is damaged (" + lists.error() +
                    "); it was not changed. Move it aside to start a new one.");
    book.entries = std::move(lists->entries);
    book.workspaces = std::move(lists->workspaces);
    book.present = true;
    book.text = *bytes;
    return book;
}

bool book_matches(const Book& book, const std::optional<std::string>& bytes) {
    return bytes && book.text && *book.text == *bytes;
}

Result<std::optional<std::string>> read_book_bytes(const std::filesystem::path& path) {
    return store::read_store_file(path, most_file_bytes);
}

Result<Book> read_book(const std::filesystem::path& path) {
    auto bytes = read_book_bytes(path);
    if (!bytes) return bytes.failure();
    return book_from_bytes(path, *bytes);
}

Result<void> refresh_book(Book& book) {
    auto bytes = read_book_bytes(book.path);
    if (!bytes) return bytes.failure();
    return refresh_book_from(book, *bytes);
}

Result<void> refresh_book_from(Book& book, const std::optional<std::string>& bytes) {
    if (book_matches(book, bytes)) {
        book.present = true;
        return ok();
    }
    auto fresh = book_from_bytes(book.path, bytes);
    if (!fresh) return fresh.failure();
    book = std::move(*fresh);
    return ok();
}

namespace {

// After the book's text was written (or not): the book stands for the written bytes, or for none.
Result<void> stand_for(Book& book, Result<void> written, BookText text) {
    if (!written) {
        forget_text(book);
        return written;
    }
    book.text = std::move(text.text);
    book.entry_spans = std::move(text.entry_spans);
    return ok();
}

Result<void> write_book_text(Book& book, BookText text) {
    auto written = store::write_atomically(book.path, text.text, book_write_options);
    return stand_for(book, std::move(written), std::move(text));
}

}  // namespace

void forget_text(Book& book) {
    book.text.reset();
    book.entry_spans.clear();
}

BookText make_book_text(const Book& book) {
    BookText made;
    made.text = book_text(book.entries, book.workspaces, &made.entry_spans);
    return made;
}

Result<void> place_book_text(Book& book, BookText text, store::SplitWrite& flushed) {
    auto placed = flushed.place();
    return stand_for(book, std::move(placed), std::move(text));
}

Result<void> write_book(Book& book) { return write_book_text(book, make_book_text(book)); }

// The text of a book of ten thousand entries takes milliseconds to make and a copy of it a tenth of that: when
// the book holds the text it last wrote, with the place of each entry's part, the one changed entry's part is
// made anew between the unchanged bytes before and after it. The bytes are book_text's all the same.
Result<void> write_book_after_change(Book& book, std::size_t index) {
    const std::size_t had = book.entry_spans.size();
    const bool spliceable =
        book.text && index < book.entries.size() &&
        ((had == book.entries.size()) || (had > 0 && index == had && had + 1 == book.entries.size()));
    if (!spliceable) return write_book(book);

    const Entry& entry = book.entries[index];
    // Replaced: the entry's own part goes. Appended: its part follows the last entry's, after a separator.
    const bool appended = index == had;
    const std::size_t cut = appended ? book.entry_spans.back().end : book.entry_spans[index].start;
    const std::size_t resume = appended ? cut : book.entry_spans[index].end;
    std::string part;
    part.reserve(entry_text_size(entry) + 8);
    if (appended) part += ",\n    ";
    const std::size_t start = cut + part.size();
    append_entry_text(part, entry);
    const std::size_t end = cut + part.size();

    // The new text made in the old one's buffer: only the bytes after the part move, and no second buffer of the
    // book's size is taken and given back (each one wiped) on every save. The book stands for no text meanwhile:
    // the write sets it again, or a refused one leaves none.
    std::string text = std::move(*book.text);
    std::vector<TextSpan> spans = std::move(book.entry_spans);
    forget_text(book);
    // Room for a few saves that lengthen an entry, so that the next ones find it.
    if (text.capacity() < text.size() - (resume - cut) + part.size()) text.reserve(text.size() + part.size() + 4096);
    text.replace(cut, resume - cut, part);
    if (appended) {
        spans.push_back(TextSpan{start, end});
    } else {
        const std::size_t was_end = spans[index].end;
        spans[index] = TextSpan{start, end};
        // The parts after it move by the change in length (a shorter part moves them back).
        for (std::size_t i = index + 1; i < spans.size(); ++i) {
            spans[i].start = spans[i].start - was_end + end;
            spans[i].end = spans[i].end - was_end + end;
        }
    }
    return write_book_text(book, BookText{std::move(text), std::move(spans)});
}

}  // namespace pellora::book
