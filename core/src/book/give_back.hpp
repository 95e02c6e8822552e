#pragma once
// Giving back a password this process put under an id, when the work that put it is refused: the store gets back
// what it held before, but only where it still holds what was put, so that a change made since (another launcher's
// save, this one's) is never written over. A give-back made by the change that put the password, under the entry's
// lock (book::EntryLocks), reads and compares under it: no other change of the entry comes between.
//
// A give-back that puts back a former password and cannot be made now is kept in the process and made before this
// process's next write of that store. One that removes the put (the store held nothing before) is not kept: a
// removal made later, outside the entry's lock, could meet another launcher's password put under the id since. The
// change's record (book::OwedRecord) owes that removal instead, and the next open of the store makes it under the
// entry's lock, as the book read again then says; a put that no record owes is one the book names as the entry's.
//
//   std::vector<GiveBack> back;
//   back.push_back(GiveBack{id, password.copy(), std::move(held_before)});
//   if (!credential_give_backs.give_back(store, std::move(back))) ...  // kept for the next write
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cred/credential_store.hpp"
#include "cred/secret.hpp"

namespace pellora::book {

struct GiveBack {
    std::string id;
    cred::Secret put;                    // what this process put under the id
    std::optional<cred::Secret> before;  // what the store held there just before (none: nothing)
};

// Whether the store's password `now` is still the one that was put, byte for byte.
bool still_put(const GiveBack& back, const std::optional<cred::Secret>& now);

// The credential store's give-backs that could not be made yet. The store has no lock of its own to compare
// under: each is read, compared and written in turn, and those of this process one at a time.
class CredentialGiveBacks {
public:
    // Gives back each that the store still holds as put, and drops the others; those that put back a former
    // password whose read or write failed are kept, those that remove are left to their records. False when any
    // could not be made.
    bool give_back(cred::CredentialStore& store, std::vector<GiveBack> back);
    // Those kept, tried again: before every write of the store by this process.
    void make_kept(cred::CredentialStore& store);

private:
    std::mutex turn_;  // one give-back at a time, across its read and write; guards kept_
    std::vector<GiveBack> kept_;
};

}  // namespace pellora::book
