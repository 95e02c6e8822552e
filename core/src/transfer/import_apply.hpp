#pragma once
// Carrying out the writes of an import. Whatever stops the work (a refused step, an exception, the process
// killed, a full disk), every entry the book names has its password where its store says, and a refused apply
// leaves the book and every password it replaced as they were. A lock file is held only for the short write it
// guards: the book's lock is never held while passwords go into the credential store or leave it, however many
// entries the import adds or replaces.
//
// An entry's id never changes: a replaced entry takes the place of the book's entry of its id, password included,
// and every page, window, workspace and pin that holds the id goes on naming it.
//
// Whole per entry, whatever stops the apply: each book's rename is a point of commit, and what the apply writes
// over before it is journaled (book/journal.hpp): each entry ends either wholly as it was (its fields and its own
// password) or wholly as the file has it, at the latest after the next open of the stores.
//
// The replaced entries are committed in batches, ascending by id (a few at first, then as many as took about a
// second of the last, at most 64): each batch goes through the steps below on its own, its entries' locks held only
// from its first write to its commit, so that another launcher's change of an entry the apply has committed or not
// reached yet waits for no more than one batch. The first commit carries the first batch with every other write
// (the new entries, in the export's order): an import replacing a few entries is one commit, and whatever refuses
// it has written nothing. A refusal of a later batch leaves the earlier commits as they were saved; its answer is
// the refusal, then that the devices imported before it stay.
//
//   1. every entry to save is made ready (address checked, name and user trimmed, new ids drawn for new entries),
//      up to the first that is refused; opening the credential store settles first what other records no process
//      holds owe there (book/owed_passwords.hpp: a killed import's journal, a refused delete's), outside the book's
//      lock; then the lock of every entry of the book the commit's writes change is taken (book::EntryLocks,
//      ascending, within the lock files' bound: a busy one refuses with nothing of the commit written; a new entry's
//      fresh id is no other launcher's) and held to the commit's end, across those entries' credential-store and vault
//      calls. Every lock the
//      apply waits for, in every step and round below and in what it makes after them, shares that one bound
//      (store::WaitBudget): another process keeping one refuses the apply within it in all, not once per take;
//   2. before addressbook.json.lock is taken, the apply's own record (locked by this process until it goes) owes
//      the fresh ids of its new credential-store entries, and holds a journal line for each replaced entry whose
//      password goes into the credential store (its version as the book names it, as it will, and whether its item
//      held a password, kept beside it under the record's token); then the former copies are kept and the
//      passwords put: a new entry's under its fresh id, a replaced entry's written over its item;
//   3. under addressbook.json.lock, the plan is made again on the book as it is then (an entry it changes besides
//      those locked has its lock taken without waiting, or the apply is refused); its new entries take the ids
//      kept early, and a password kept early that it no longer needs is settled by the record (a fresh id named by
//      no entry goes; an item written over gets its former copy back, the book naming the entry as it was). When
//      the plan made again keeps a password in the credential store that was not kept early (an entry another
//      launcher added or changed meanwhile), the book's lock is let go, step 2 made for those, and the lock taken
//      again: no credential-store call is made under it (a book changed again at every round refuses the apply
//      after a few). vault.json.lock is taken next when a step reads or writes the vault: a busy one is a refusal
//      with nothing written. The book with every entry placed is written and flushed beside the file, and the
//      record made to owe the former credential-store copies of the entries the book is to keep elsewhere (moved
//      into the vault, kept nowhere from now on, or an earlier apply's move into the vault finished): a full disk
//      or a name taken by a folder is met there;
//   4. the vault's passwords are kept all at once with one seal, journaled first (vault/vault_journal.hpp: the
//      former sealed vault.json kept beside it, with a few of the entries' versions);
//   5. the book goes in place: the commit;
//   6. the vault's former copies of the passwords that moved out of it removed, and its former file dropped; then
//      the locks are let go, and what the record owes is made (book::make_owed, on the book read again: the
//      journal's former copies dropped, the early puts no longer needed and the credential store's former copies
//      removed) and the stray copies an apply stopped after a move into the vault left are removed. A refusal here
//      says first that the import is in the book with its passwords.
//
// A refusal before step 5 puts back what was written over: vault.json's former file in its place under its lock, and
// once the locks are let go, the record settled on the book, which names every entry as it was. A kill anywhere
// leaves the same to the next open of the stores: every taker of vault.json.lock settles a left vault journal first,
// and every open of the credential store (any launcher's) settles the records no process holds, each journal line
// under its entry's lock, forward where the book names the entry as written and back where it names it as it was.
// A password kept in the vault under a fresh id the book never named goes with the former file put back.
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
