#pragma once
// Giving back a password this process put under an id, when the work that put it is refused: the store gets back
// what it held before, but only where it still holds what was put, so that a change made since (another launcher's
// save, this one's) is never written over. A give-back made by the change that put the password, under the entry's
// lock (book::EntryLocks), reads and compares under it: no other change of the entry comes between.
//
// A give-back that puts back a former password and cannot be made now is kept in the process and made before this
// process's next write of that store, and then only under its entry's lock as well: by a change of that same entry
// (whose caller holds the lock), or else with the lock taken at once by the keeper, beside the book it keeps them
// for. Another launcher's change of the entry holds that lock across its credential-store calls: while it does, the
// give-back stays kept for a later write, so that its read, compare and write never straddle that change's put. The
// lock is never waited for: the writer holds its own entry's lock already, and entry locks are taken in one take.
// One that removes the put (the store held nothing before) is not kept: a removal made later, outside the entry's
// lock, could meet another launcher's password put under the id since. The change's record (book::OwedRecord) owes
// that removal instead, and the next open of the store makes it under the entry's lock, as the book read again then
// says; a put that no record owes is one the book names as the entry's.
//
//   std::vector<GiveBack> back;
//   back.push_back(GiveBack{id, password.copy(), std::move(held_before)});
//   if (!credential_give_backs.give_back(store, std::move(back))) ...  // kept for the next write
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cred/credential_store.hpp"
#include "cred/secret.hpp"

namespace pellora::book {

class EntryLocks;

struct GiveBack {
    std::string id;
    cred::Secret put;                    // what this process put under the id
    std::optional<cred::Secret> before;  // what the store held there just before (none: nothing)
};

// Whether the store's password `now` is still the one that was put, byte for byte.
bool still_put(const GiveBack& back, const std::optional<cred::Secret>& now);

// The credential store's give-backs that could not be made yet. The store has no lock of its own to compare
// under: each is read, compared and written in turn under its entry's lock, and those of this process one at a
// time.
class CredentialGiveBacks {
public:
    // A keeper for no book: what it keeps is made only by a later change of the same entry.
    CredentialGiveBacks() = default;
    // A keeper for the book at that path, whose entries' locks (addressbook.entries.lock beside it) its kept
    // give-backs are made under.
    explicit CredentialGiveBacks(std::filesystem::path book_path) : book_path_(std::move(book_path)) {}

    // Gives back each that the store still holds as put, and drops the others; those that put back a former
    // password whose read or write failed are kept, those that remove are left to their records. The caller holds
    // the locks of the ids of `back`; those kept from before go first, as make_kept makes them. False when any
    // of `back` could not be made (what an earlier refusal kept, that refusal said).
    bool give_back(cred::CredentialStore& store, std::vector<GiveBack> back);
    // Those kept, tried again: before every write of the store by this process, whose caller holds the lock of the
    // entry `own` (the one it is about to write), or of every id that `own` holds. A kept one of such an id is made
    // now, under the caller's lock; any other only when its entry's lock is free and taken at once here (a second
    // descriptor: the caller's own holder, as another launcher's, makes it busy), else it stays kept.
    void make_kept(cred::CredentialStore& store, std::string_view own);
    void make_kept(cred::CredentialStore& store, const EntryLocks& own);

private:
    // Those kept, then `back`, each made under its entry's lock as above. Called with turn_ held.
    bool make(cred::CredentialStore& store, std::vector<GiveBack> back,
              const std::function<bool(std::string_view)>& held_by_caller);

    std::filesystem::path book_path_;  // empty: no entry's lock is taken here
    std::mutex turn_;                  // one give-back at a time, across its read and write; guards kept_
    std::vector<GiveBack> kept_;
};

}  // namespace pellora::book
