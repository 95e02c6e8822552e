#pragma once
// Carrying out the writes of an import. Whatever stops the work (a refused step, an exception, the process
// killed, a full disk), every entry the book names has its password where its store says, and a refused apply
// leaves the book and every password it replaced as they were. A lock file is held only for the short write it
// guards: the book's lock is never held while passwords go into the credential store or leave it, however many
// entries the import adds or replaces.
//
// An entry's id never changes: a replaced entry takes the place of the book's entry of its id, password included,
// and every page, window, workspace and pin that holds the id goes on naming it. A replaced entry whose password goes
// into the credential store has its item written over under that id, what the item held read first so that a
// refused apply gives it back.
//
//   1. every entry to save is made ready (address checked, name and user trimmed, new ids drawn for new entries),
//      up to the first that is refused; opening the credential store makes first what other records no process
//      holds owe there (book/owed_passwords.hpp: a killed import's, a refused delete's), outside the book's lock;
//      then the lock of every entry of the book the writes change is taken (book::EntryLocks, ascending, within
//      the lock files' bound: a busy one refuses with nothing written; a new entry's fresh id is no other
//      launcher's) and held to the end, across those entries' credential-store and vault calls;
//   2. before addressbook.json.lock is taken, the apply's own record (locked by this process until it goes) owes
//      the fresh ids of its new credential-store entries, and the items of replaced entries that the book does not
//      keep in the credential store yet (gone should the book never come to name them so), and their passwords are
//      kept there: a new entry's under its fresh id, a replaced entry's written over its item;
//   3. under addressbook.json.lock, the plan is made again on the book as it is then (an entry it changes besides
//      those locked has its lock taken without waiting, or the apply is refused); its new entries take the ids
//      kept early, and a password kept early that it no longer needs stays owed in the record (a fresh id) or is
//      given back once the lock is let go (a replaced entry's item). When the plan made again keeps a password in
//      the credential store that was not kept early (an entry another launcher added or changed meanwhile), the
//      book's lock is let go, step 2 made for those, and the lock taken again: no credential-store call is made
//      under it (a book changed again at every round refuses the apply after a few). vault.json.lock is taken next
//      when a step reads or writes the vault: a busy one is a refusal with nothing written. The book with every
//      entry placed is written and flushed beside the file, and the record made to owe the former credential-store
//      copies of the entries the book is to keep elsewhere (moved into the vault, kept nowhere from now on, or an
//      earlier apply's move into the vault finished): a full disk or a name taken by a folder is met there;
//   4. the vault's passwords are kept all at once with one seal, what the vault held under each id noted first.
//      When that fails, every password kept is given back, those kept early included (one the store refused to take
//      too: a keyring on a full disk may say a write failed that it made);
//   5. the book goes in place. When it cannot, every password kept is given back;
//   6. the vault's former copies of the passwords that moved out of it removed; then the locks are let go, and
//      what the record owes is made (book::make_owed: the early puts no longer needed, the credential store's
//      former copies) and the stray copies an apply stopped after a move into the vault left are removed. A
//      refusal here says first that the import is in the book with its passwords.
//
// A give-back changes a store only where it still holds what this apply put, read under the entries' locks; one
// that puts back a former password and that the store cannot take now is kept by the process and made before its
// next write of that store, and the refusal says so. One that removes a put of the credential store is never made
// later from memory: the apply's record owes it (a fresh id, a replaced entry's item the book does not keep there),
// and the next open of the store makes it under the entry's lock, as the book then says.
// A password kept under an id that the book never came to name (the process killed before step 5) is one no
// entry names: the vault's are removed by the clean-up of a later unlock that finds addressbook.json.lock free;
// the credential store's by the next open of that store (any launcher's), from the record its lock no longer
// holds, and so is an item written over for an entry the book goes on keeping elsewhere. A replaced entry that the
// book kept in the credential store already has the imported password there after such a kill: its item is the
// entry's either way. A former credential-store copy of an entry the book keeps elsewhere from then on (in the vault,
// or nowhere), left by a kill or a refusal after step 5, goes then too, from the same record.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "book/passwords.hpp"
#include "transfer/import_plan.hpp"
#include "result/result.hpp"

namespace pellora::transfer {

struct Carried {
    std::uint64_t written = 0;       // the writes that saved an entry, all of them carried out
    std::optional<Failure> refused;  // why the writes stopped, when they did
    std::optional<book::Book> book;  // addressbook.json as written, when it was
};

// What an apply plans from: the export's entries, index_export's of them, and the person's choices.
struct ImportSource {
    const std::vector<book::Entry>& theirs;
    const ExportIndex& index;
    const std::map<std::string, Choice>& choices;
};

// Carries out the writes of `applied`, the plan_and_apply of `source` on `mine` (this process's copy of the
// book), and leaves in both the plan made again under the lock (its counts are the answer's; its writes point
// into `mine`). `owed` is what earlier applies of the same import left unfinished (a former copy not removed);
// it is brought up to what this one leaves: a write that does not save finishes its entry only when the book
// holds the entry exactly as saved; otherwise what was owed is dropped, never written over a change made since.
Carried carry_out(book::Keepers keepers, const std::filesystem::path& book_path, const ImportSource& source,
                  std::vector<book::Entry>& mine, Applied& applied, std::map<std::string, Owed>& owed);

}  // namespace pellora::transfer
