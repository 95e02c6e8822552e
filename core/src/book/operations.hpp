#pragma once
// The four changes of addressbook.json. Each is a read-modify-write of the whole file under
// addressbook.json.lock: take the lock, read the file again, make the Book equal to it, apply the one change,
// write the Book back, release the lock. So a change always lands on the newest file, never undoes what
// another process wrote in between, and never overwrites a damaged file.
//
// Each takes a BookReading: addressbook.json.lock taken and the file read under it. The caller takes the reading
// first, then the application state's lock on the Book, and holds both for the whole change.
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

// addressbook.json.lock taken and the file read under it before the change is chosen, for a caller that must look
// at the book as it is now to choose: the one reading serves both. The file is read even when the lock could not
// be taken, as any reader may; the failures of the lock and of the read are kept and answered by the change, at
// the point where it would have taken the lock and read. The lock is released when the reading goes.
struct BookReading {
    Result<store::LockFile> lock;
    Result<std::optional<std::string>> bytes;
};
BookReading lock_and_read_book(const std::filesystem::path& path);
// The file read again while the reading's lock is still held, for a later step of the same change: the step acts
// on the file as it is then, never on a copy in memory.
void read_again(BookReading& reading, const std::filesystem::path& path);

// Checks the address, trims name and user, fills an empty name with the trimmed address and an empty id with
// a new one, then saves on a reading of the book's file: in place of the first entry with that id, or appended,
// written while the reading's lock is held. The entry's checks come first, then the reading's failures. Answers
// the entry as saved.
Result<Entry> save_entry(Book& book, Entry entry, const BookReading& reading);

// The parts of save_entry for a caller that saves many entries at once, doing more under the same lock between
// reading the book and writing it. The entry as save_entry saves it, but for the id, left as it is (new ids are
// drawn for many at once, new_ids): its address checked, name and user trimmed, an empty name filled with the
// address.
Result<void> prepare_fields(Entry& entry);
// The entry as save_entry saves it, before anything is written: prepare_fields, and an empty id given a new one.
// Preparing it again changes nothing.
Result<void> prepare_entry(Entry& entry);
// The book brought to a reading's bytes, or the reading's failures (the lock's first).
Result<void> take_reading(Book& book, const BookReading& reading);
// The book's text (make_book_text) already written beside the file by `flushed` now put in place; the caller
// holds the lock.
Result<void> write_placed(Book& book, BookText text, store::SplitWrite& flushed);

// Undoes a save_entry whose later steps were refused: under the lock, on the file read again, the first entry
// with the saved entry's id goes back to the former entry (or out, when the save added it), but only while it is
// still exactly the entry that save wrote; a change made since stays. The workspaces are not touched. True when
// the entry was put back.
Result<bool> put_back_entry(Book& book, const Entry& saved, const std::optional<Entry>& former,
                            const BookReading& reading);

// The other three changes, each on a reading taken before the caller's lock on the Book: a caller that may wait
// for addressbook.json.lock waits for it without holding the Book, which the reloads of every other command then
// still reach.
//
// Takes out the first entry with the id and the id from every workspace; writes only when an entry went.
Result<std::optional<Entry>> delete_entry(Book& book, const std::string& id, const BookReading& reading);
// Trims the name (a blank one is refused), gives an empty id a new one, keeps of its entry ids those the
// freshly read book holds with consecutive repeats shrunk to one, and saves it in place or appended.
Result<Workspace> save_workspace(Book& book, Workspace workspace, const BookReading& reading);
// Removes every workspace with the id; writes only when one went. True when one went.
Result<bool> delete_workspace(Book& book, const std::string& id, const BookReading& reading);

// A new id: 8 random bytes as 16 lower-case hex digits.
Result<std::string> new_id();
// `count` new ids drawn at once, for many entries made at once, in ascending order: a store keeping passwords
// by id in order takes a run of them as they come.
Result<std::vector<std::string>> new_ids(std::size_t count);

}  // namespace pellora::book
