#pragma once
// addressbook.json: reading it strictly (every damage reported, the file never changed by a read), writing it
// whole in the store files' pretty layout, and the compact forms in which entries and workspaces are answered.
//
//   auto book = read_book(data / "addressbook.json");   // a missing file is an empty book, present false
//   if (!book) return book.failure();                     // "cannot read {}: {}" or "{} is damaged (…); …"
//   if (auto written = write_book(*book); !written) …     // the caller holds addressbook.json.lock
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "book/book.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "result/result.hpp"
#include "store/atomic_write.hpp"

namespace pellora::book {

// The longest addressbook.json read or written: far beyond any real book (ten thousand entries take a few MiB).
// A longer file is refused by its size before a byte of it is read: "cannot read {}: File too large (os error 27)".
inline constexpr std::uint64_t most_file_bytes = 64u << 20;
// How every writer of addressbook.json writes it: under its lock file, never longer than it is read.
inline constexpr store::WriteOptions book_write_options{.under_lock = true, .most_bytes = most_file_bytes};

// Reads the file whole, within most_file_bytes.
Result<std::optional<std::string>> read_book_bytes(const std::filesystem::path& path);

Result<Book> read_book(const std::filesystem::path& path);

// The two lists of addressbook.json's text, or the reader's description of the first fault.
struct BookLists {
    std::vector<Entry> entries;
    std::vector<Workspace> workspaces;
};
Result<BookLists> book_from_text(std::string_view text);
// The book that the bytes of the file at `path` make (nothing: the file does not exist).
Result<Book> book_from_bytes(const std::filesystem::path& path, const std::optional<std::string>& bytes);
// Whether the book stands for exactly these bytes of its file, so that reading them again would change nothing.
bool book_matches(const Book& book, const std::optional<std::string>& bytes);
// Brings the book to the file as it is now: read whole, and parsed unless it holds the bytes the book stands
// for. The failures of read_book; on failure the book is untouched.
Result<void> refresh_book(Book& book);
// refresh_book with the bytes already read from the book's file (nothing: the file does not exist).
Result<void> refresh_book_from(Book& book, const std::optional<std::string>& bytes);
// Writes the lists whole; on success the book stands for the written bytes, on failure for none. A text longer
// than most_file_bytes is refused (store::WriteOptions::most_bytes), the file as it was.
Result<void> write_book(Book& book);
// write_book in two parts, for a caller that makes the text apart from the write (while other work waits):
// the whole text of the book as it is, then that text put in place, the book unchanged in between.
struct BookText {
    std::string text;
    std::vector<TextSpan> entry_spans;
};
BookText make_book_text(const Book& book);
// The text, already written beside the file by `flushed` (perhaps on another thread, while other files went in
// place first), now put in place.
Result<void> place_book_text(Book& book, BookText text, store::SplitWrite& flushed);
// write_book after entries[index] alone changed since the book's text was written (replaced in place, or
// appended as the last): the same bytes, made from that text when the book holds it.
Result<void> write_book_after_change(Book& book, std::size_t index);
// The lists no longer stand for the file's bytes: the book's text goes, and the places of the entries in it.
void forget_text(Book& book);

// The whole text of addressbook.json for these lists.
std::string book_text(const std::vector<Entry>& entries, const std::vector<Workspace>& workspaces);

// The compact JSON forms (no whitespace, every member, in record order), into a writer or as text.
void write_entry(const Entry& entry, json::Writer& out);
void write_workspace(const Workspace& workspace, json::Writer& out);
std::string write_entry(const Entry& entry);
std::string write_workspace(const Workspace& workspace);

// Readers for the JSON decoders (json/decode.hpp), so these records read inside other records and lists, and
// in a command's arguments with the same rules as in the file (json::decode<Entry>(value)).
Result<void> read_value(const json::Value& v, Store& out);
Result<void> read_value(const json::Value& v, Entry& out);
Result<void> read_value(const json::Value& v, Workspace& out);

}  // namespace pellora::book
