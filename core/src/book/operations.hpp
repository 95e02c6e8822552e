#pragma once
// The four changes of addressbook.json. Each is a read-modify-write of the whole file under
// addressbook.json.lock: take the lock, read the file again, make the Book equal to it, apply the one change,
// write the Book back, release the lock. So a change always lands on the newest file, never undoes what
// another process wrote in between, and never overwrites a damaged file.
//
// The caller holds the application state's lock on the Book for the whole call (book lock, then lock file).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "book/book_file.hpp"
#include "result/result.hpp"
#include "store/lock_file.hpp"

namespace pellora::book {

// Checks the address, trims name and user, fills an empty name with the trimmed address and an empty id with
// a new one, then saves: in place of the first entry with that id, or appended. Answers the entry as saved.
Result<Entry> save_entry(Book& book, Entry entry);

// addressbook.json.lock taken and the file read under it before the change is chosen, for a caller that must look
// at the book as it is now to choose: the one reading serves both. The file is read even when the lock could not
// be taken, as any reader may; the failures of the lock and of the read are kept and answered by the change, at
// the point where it would have taken the lock and read. The lock is released when the reading goes.
struct BookReading {
    Result<store::LockFile> lock;
    Result<std::optional<std::string>> bytes;
};
BookReading lock_and_read_book(const std::filesystem::path& path);

// save_entry on a reading of the book's file: the entry's checks first, then the reading's failures, then the
// save, written while the reading's lock is held.
Result<Entry> save_entry(Book& book, Entry entry, const BookReading& reading);

// Saves several entries by save_entry's rules in one cycle of the lock file, as if saved one after the other:
// each in place of the first entry with its id or appended. The first entry that save_entry would refuse ends
// the list there: those before it are saved, and `refused` holds its sentence. A failure of the lock file, the
// read or the write saves none.
struct EntriesSaved {
    std::vector<Entry> saved;  // as saved, in the given order
    std::optional<Failure> refused;
};
Result<EntriesSaved> save_entries(Book& book, std::vector<Entry> entries);

// The parts of save_entries, for a caller that must do more under the same lock between reading the book and
// writing it. The entry as save_entry saves it: its address checked, name and user trimmed, an empty name
// filled with the address and an empty id with a new one.
Result<void> prepare_entry(Entry& entry);
// prepare_entry but for the id, which is left as it is (for a caller that draws the ids of many at once).
Result<void> prepare_fields(Entry& entry);
// The book brought to a reading's bytes, or the reading's failures (the lock's first).
Result<void> take_reading(Book& book, const BookReading& reading);
// Prepared entries placed as save_entries places them, in memory only; then the book written once, from a text
// made of it as it now is (make_book_text), which may be made apart from the write. The caller holds the lock.
void place_in_memory(Book& book, std::vector<Entry> entries);
Result<void> write_placed(Book& book, BookText text);
// write_placed with the text already written beside the file by `flushed` (place_book_text).
Result<void> write_placed(Book& book, BookText text, store::SplitWrite& flushed);

// Takes out the first entry with the id and the id from every workspace; writes only when an entry went.
Result<std::optional<Entry>> delete_entry(Book& book, const std::string& id);

// Trims the name (a blank one is refused), gives an empty id a new one, keeps of its entry ids those the
// freshly read book holds with consecutive repeats shrunk to one, and saves it in place or appended.
Result<Workspace> save_workspace(Book& book, Workspace workspace);

// Removes every workspace with the id; writes only when one went. True when one went.
Result<bool> delete_workspace(Book& book, const std::string& id);

// A new id: 8 random bytes as 16 lower-case hex digits.
Result<std::string> new_id();
// `count` new ids drawn at once, for many entries made at once: as numbers (8 random bytes each, the first the
// highest), in ascending order, so that a store keeping passwords by id in order takes a run of them as they
// come; id_text writes one (numbers and texts sort alike). Drawing needs no allocator but the
// list's, so it runs well on a thread of its own while the texts are made where they are kept.
Result<std::vector<std::uint64_t>> new_id_numbers(std::size_t count);
std::string id_text(std::uint64_t number);

}  // namespace pellora::book
