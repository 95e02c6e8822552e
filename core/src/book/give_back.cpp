#include "book/give_back.hpp"

#include <algorithm>
#include <variant>

#include "book/entry_locks.hpp"
#include "cred/credentials.hpp"

namespace pellora::book {
namespace {

// One give-back made: true when made or no longer due (the store holds something else now), false when the
// store could not be read or written.
bool give_back_one(cred::CredentialStore& store, const GiveBack& back) {
    auto now = cred::read_entry_password(store, back.id);
    if (now.error) return false;
    if (!still_put(back, now.password)) return true;
    auto record = cred::credential_entry(back.id);
    if (!std::holds_alternative<cred::CredentialRecord>(record)) return true;  // never written under such an id
    const auto& named = std::get<cred::CredentialRecord>(record);
    if (back.before) return !cred::credential_write(store, named, back.before->text());
    auto failure = cred::credential_delete(store, named);
    return !failure || failure->kind == cred::FailureKind::not_found;
}

}  // namespace

bool still_put(const GiveBack& back, const std::optional<cred::Secret>& now) {
    return now && now->text() == back.put.text();
}

bool CredentialGiveBacks::give_back(cred::CredentialStore& store, std::vector<GiveBack> back) {
    std::lock_guard turn(turn_);
    std::vector<std::string> ids;
    ids.reserve(back.size());
    for (const GiveBack& one : back) ids.push_back(one.id);
    return make(store, std::move(back),
                [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
}

void CredentialGiveBacks::make_kept(cred::CredentialStore& store, std::string_view own) {
    std::lock_guard turn(turn_);
    if (kept_.empty()) return;
    (void)make(store, {}, [&](std::string_view id) { return id == own; });
}

void CredentialGiveBacks::make_kept(cred::CredentialStore& store, const EntryLocks& own) {
    std::lock_guard turn(turn_);
    if (kept_.empty()) return;
    (void)make(store, {}, [&](std::string_view id) { return own.holds(id); });
}

bool CredentialGiveBacks::make(cred::CredentialStore& store, std::vector<GiveBack> back,
                               const std::function<bool(std::string_view)>& held_by_caller) {
    // Those kept from before go first: they are older than these.
    const std::size_t kept_before = kept_.size();
    std::vector<GiveBack> all = std::move(kept_);
    kept_.clear();
    for (GiveBack& one : back) all.push_back(std::move(one));
    // The locks of the kept ones' entries that no change of this call holds: each taken here without waiting, and
    // let go once its give-back is made.
    EntryLocks here;
    if (!book_path_.empty()) here = EntryLocks(book_path_);
    bool all_made = true;  // of `back`: what an earlier refusal kept was said by it
    for (std::size_t i = 0; i < all.size(); ++i) {
        GiveBack& one = all[i];
        bool taken_here = false;
        if (i < kept_before && !held_by_caller(one.id)) {
            // Another launcher's change of the entry (or another of this process) holds its lock: the give-back's
            // read and write could straddle that change's put. It waits for a later write.
            auto taken = book_path_.empty() ? Result<bool>(false) : here.try_take(one.id);
            if (!taken || !*taken) {
                kept_.push_back(std::move(one));
                continue;
            }
            taken_here = true;
        }
        const bool made = give_back_one(store, one);
        if (taken_here) here.release(one.id);
        if (made) continue;
        if (i >= kept_before) all_made = false;
        // A removal is the record's to make, under the entry's lock: never made from here later.
        if (one.before) kept_.push_back(std::move(one));
    }
    return all_made;
}

}  // namespace pellora::book
