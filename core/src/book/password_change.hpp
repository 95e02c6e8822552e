#pragma once
// One road for every change of an entry's password: the new password put where the entry is to keep it, the book
// written, the former copy removed. A save, a delete and a move between stores all take it; the caller (app/) asks
// for it, writes the book in its middle and shapes the answer.
//
// The caller holds the entry's lock (book::EntryLocks) from before the road's first call to after its last: no other
// change of the same entry, in this process or another, comes between its steps, so what the road reads of the
// entry's stores stays as read, and a give-back puts back exactly what was there. The credential store is opened
// (its prompt answered) before that lock is taken. The book's lock is held only for the file writes, never across a
// credential-store call:
//
//   auto road = book::PasswordRoad::begin(keepers, book_path, former, after, typed);   // entry lock held, no lock file
//   if (!road) return road.failure();                   // nothing written anywhere
//   … addressbook.json.lock (and vault.json.lock where road->writes_vault()) taken …
//   road->before_book(keepers)  … the caller's write of the book …  road->after_book(keepers)
//   … on a refusal in there: the book put back, road->take_back_vault(keepers), road->give_back(keepers) …
//   … the lock files let go …
//   road->finish(keepers);                              // the former copy in the credential store removed
//
// The steps are ordered so that the book names, at every moment (a kill included), a store that holds the entry's
// password: a password going into the credential store is put there before the book names it, one going into the
// vault is put there before the book names the vault (or after, where it replaces the vault's own), and the former
// copy goes only once the book names the new store. Every credential-store removal goes through a record
// (book::OwedRecord), written and flushed before the first write: it is what a kill leaves midway, and what the
// next open of the store makes (under the entry's lock). A save that keeps the entry nowhere removes any item of
// its id there: begin() looks for one, and an item found is owed through a record too, made in finish once the book
// names the entry kept nowhere. A change into the vault from the vault or from nowhere, or a new entry's kept
// nowhere, makes no call to the credential store and writes nothing in begin(), so that its caller may choose it
// under the book's lock and write the book on that same reading.
#include <filesystem>
#include <optional>
#include <string>

#include "book/book.hpp"
#include "book/owed_passwords.hpp"
#include "book/passwords.hpp"
#include "cred/secret.hpp"
#include "result/result.hpp"

namespace pellora::book {

class PasswordRoad {
public:
    // The change from `former` (the entry as the book read under the entry's lock has it; none for a new entry) to
    // `after` (as it is to be kept; none for a delete), with `typed` the new password given (null: none). Reads the
    // password that moves to another store (from the vault, what vault.json holds now), writes the record of what the
    // credential store will be owed, and puts the password there when the entry is to keep it there. Refused: nothing
    // is left written.
    static Result<PasswordRoad> begin(Keepers keepers, const std::filesystem::path& book_path,
                                      const std::optional<Entry>& former, const std::optional<Entry>& after,
                                      const cred::Secret* typed);

    PasswordRoad(PasswordRoad&&) noexcept = default;
    PasswordRoad& operator=(PasswordRoad&&) noexcept = default;

    // Whether the vault is written (a password put into it or removed from it): the caller then holds vault.json.lock
    // from before the book's write to after after_book.
    bool writes_vault() const;
    // Under the book's lock, before the book is written: a password going into the vault from another store (or a new
    // entry's) put there first.
    Result<void> before_book(Keepers keepers);
    // Under the book's lock, once the book is written: a password that replaces the vault's own put; the vault's copy
    // of one that moved out removed. A refusal leaves the caller to put the book back and take_back_vault.
    Result<void> after_book(Keepers keepers);
    // What this road put in the vault taken back, where the vault still holds it (the book put back first).
    void take_back_vault(Keepers keepers);
    // The lock files let go: the former copy in the credential store removed, or for an entry kept nowhere the item
    // found under its id, as the record says (the book read again decides). Refused: the record is kept for the
    // store's next open.
    Result<void> finish(Keepers keepers);
    // A refused change undone, the book as it was: the credential store gets back what it held before this road's
    // put, read and compared under the entry's lock; the record goes (nothing is owed). A removal of the put that the
    // store refuses now leaves the record, let go with the road, for the store's next open.
    void give_back(Keepers keepers);

    // The book names the former copy again, or never stopped naming it (a refused write put back): the record goes,
    // nothing being owed.
    void drop_record();

private:
    PasswordRoad() = default;

    std::optional<Entry> former_;
    std::optional<Entry> after_;
    std::optional<cred::Secret> to_write_;
    std::optional<GiveBack> put_;       // put in the credential store, and what it held before
    std::optional<OwedRecord> owed_;    // the record of this change
    bool removes_after_ = false;        // the former credential-store copy goes once the book names the new store
    bool vault_put_first_ = false;      // put into the vault before the book names it
    bool vault_put_after_ = false;      // put into the vault once the book is written (replacing its own)
    bool vault_removes_after_ = false;  // the vault's copy removed once the book is written
    bool vault_put_made_ = false;
    bool owes_stray_ = false;  // the record owes an item under the id of an entry to be kept nowhere
};

}  // namespace pellora::book
