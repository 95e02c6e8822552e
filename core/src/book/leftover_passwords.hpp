#pragma once
// The credential store's passwords that an import killed midway left under ids no entry names. An import writes
// and flushes the book it is about to put in place to a temporary file of its own kind beside addressbook.json
// (addressbook.import812 for process 812) before it keeps any password, and renames it over the file after: a
// process killed in between leaves that file, naming every id it was keeping a password for. Only an import
// holding addressbook.json.lock writes such a file, and it is gone before the lock is given back, so one found
// under the lock is a dead process's.
//
//   // holding addressbook.json.lock, `book` read again under it, before this import's own file is written:
//   book::remove_leftover_passwords(keepers, book);
#include <string_view>
#include <vector>

#include "book/book.hpp"
#include "book/passwords.hpp"

namespace pellora::book {

// The kind of the import's temporary file (store::WriteOptions::temporary): the sweep of the book's other
// temporary files leaves it, so that it is read here first.
inline constexpr std::string_view import_temporary_kind = "import";

// For each import's file that a process no longer running left beside the book: the credential store's password
// of each entry it names whole, keeps there and `book` names not, removed; then the file. Only the form of item
// this program makes for an id is removed. When the store refuses one (a locked keyring, a prompt dismissed),
// nothing more is asked of it and that file and the later ones stay for the next import. A file that cannot be
// read now stays too; a folder of such a name is not a file of ours, and stays.
void remove_leftover_passwords(Keepers keepers, const Book& book);

// The entries a text of addressbook.json's layout names whole: all of them when it parses; when it was cut short
// (a kill while it was written), those before the cut; none when it is damaged anywhere before.
std::vector<Entry> entries_named_whole(std::string_view text);

}  // namespace pellora::book
