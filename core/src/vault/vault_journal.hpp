#pragma once
// The journal of a vault change that the book's rename commits (an import that keeps passwords in the vault):
// beside vault.json, vault.json.former (the file as it stood, a hard link to it, or a copy where the file system
// has none: sealed as it is, never a password in the clear) and vault.json.journal (the book it is decided by,
// whether there was a file, and the versions of a few entries the change writes). Both exist only while their
// writer holds vault.json.lock, or once it is gone: every taker of the lock settles what it finds before it reads
// the file, so the writer's one process is never taken for a dead one, and no change lands on an unsettled file.
//
//   write_journal(vault.path, book_path, deciding);   // under vault.json.lock, before the vault is sealed
//   … vault.json sealed, the book in place …
//   settle_journal(vault.path, true);                 // the writer, still holding the lock
//   settle_left_journal(vault.path);                  // every taker of the lock, first
#include <filesystem>
#include <vector>

#include "book/passwords.hpp"
#include "result/result.hpp"

namespace pellora::vault {

// The journal written and flushed, then the former file made beside vault.json; anything else standing at either
// name (another user's file, a named pipe, a link) refuses it, left as it is. "cannot write {}: {}".
Result<void> write_journal(const std::filesystem::path& vault_path, const std::filesystem::path& book_path,
                           const std::vector<book::Versions>& deciding);

// The journal settled by its writer: committed, the former file goes; else it is put in place of vault.json (no
// file before: vault.json goes). Then the journal goes. "cannot replace {}: {}".
Result<void> settle_journal(const std::filesystem::path& vault_path, bool committed);

// This user's own journal left by a writer that is gone (anything else at its name is neither obeyed nor
// removed), settled as its book says now (read without its lock: the writer is gone,
// and a book changed since cannot undo the commit): an entry named as the new version commits it, else one named as
// it was rolls it back, else (every one changed or gone since) it stands. An entry named in neither version was
// changed after the commit: every change of an entry settles a standing journal before it writes the book, so that
// none lands on a book the journal has not been settled on. For a caller that holds vault.json.lock.
// A book that cannot be read leaves the journal, and refuses the caller's change with the book's sentence.
Result<void> settle_left_journal(const std::filesystem::path& vault_path);

// Whether a journal stands beside vault.json: for a reader of the file that holds no lock (an unlock), which then
// takes the lock for a moment to settle it first.
bool journal_stands(const std::filesystem::path& vault_path);

}  // namespace pellora::vault
