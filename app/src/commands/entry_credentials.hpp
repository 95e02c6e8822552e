#pragma once
// The login a saved entry keeps for opening its router: the entry's user and the password from wherever the
// entry keeps it (the credential store, the unlocked vault, or, in a session process started for this entry
// while the vault is locked, the password handed over on standard input).
#include <optional>
#include <string>

#include "book/book.hpp"
#include "book/entry_locks.hpp"
#include "proxy/gate.hpp"
#include "result/result.hpp"

namespace pellora::state {
struct AppState;
}

namespace pellora::commands {

// A login, none when the entry keeps no password, or a refusal: "busy", "that address book entry is gone",
// "Unlock the vault first: this entry's password is kept in it.", the book's busy sentence or the credential
// store's sentence. The user and the password are one entry's, as the book names it when the password is read.
// Takes and gives back its locks itself.
Result<std::optional<proxy::Login>> resolve_entry_credentials(state::AppState& state, const std::string& entry_id);

// The entry as addressbook.json names it now, read under the entry's own lock, which `lock` holds on return (taken
// within the thread's store::WaitBudget: past it, the book's busy sentence with nothing held). Every change of an
// entry's password holds that lock, an import's included, so a password read before it is let go is the one the
// book keeps for these fields, never one written for fields the book does not name yet. `copy` is this process's
// copy of the entry, which stands while the book has no file it can read; an entry the file no longer holds is
// gone. No lock
// of the book is held on return: the entry's password may be read from the credential store under its lock.
Result<book::Entry> read_entry_locked(state::AppState& state, const book::Entry& copy, book::EntryLocks& lock);

}  // namespace pellora::commands
