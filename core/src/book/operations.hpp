#pragma once
// The four changes of addressbook.json. Each is a read-modify-write of the whole file under
// addressbook.json.lock: take the lock, read the file again, make the Book equal to it, apply the one change,
// write the Book back, release the lock. So a change always lands on the newest file, never undoes what
// another process wrote in between, and never overwrites a damaged file.
//
// The caller holds the application state's lock on the Book for the whole call (book lock, then lock file).
#include <optional>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "said/result.hpp"

namespace pellora {

// Checks the address, trims name and user, fills an empty name with the trimmed address and an empty id with
// a new one, then saves: in place of the first entry with that id, or appended. Answers the entry as saved.
Result<Entry> save_entry(Book& book, Entry entry);

// Saves several entries by save_entry's rules in one cycle of the lock file, as if saved one after the other:
// each in place of the first entry with its id or appended. The first entry that save_entry would refuse ends
// the list there: those before it are saved, and `refused` holds its sentence. A failure of the lock file, the
// read or the write saves none.
struct EntriesSaved {
    std::vector<Entry> saved;  // as saved, in the given order
    std::optional<Failure> refused;
};
Result<EntriesSaved> save_entries(Book& book, std::vector<Entry> entries);

// Takes out the first entry with the id and the id from every workspace; writes only when an entry went.
Result<std::optional<Entry>> delete_entry(Book& book, const std::string& id);

// Trims the name (a blank one is refused), gives an empty id a new one, keeps of its entry ids those the
// freshly read book holds with consecutive repeats shrunk to one, and saves it in place or appended.
Result<Workspace> save_workspace(Book& book, Workspace workspace);

// Removes every workspace with the id; writes only when one went. True when one went.
Result<bool> delete_workspace(Book& book, const std::string& id);

// A new id: 8 random bytes as 16 lower-case hex digits.
Result<std::string> new_id();

}  // namespace pellora
