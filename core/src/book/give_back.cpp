#include "book/give_back.hpp"

#include <variant>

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
    // Those kept from before go first: they are older than these.
    std::vector<GiveBack> all = std::move(kept_);
    kept_.clear();
    for (GiveBack& one : back) all.push_back(std::move(one));
    bool all_made = true;
    for (GiveBack& one : all) {
        if (give_back_one(store, one)) continue;
        all_made = false;
        // A removal is the record's to make, under the entry's lock: never made from here later.
        if (one.before) kept_.push_back(std::move(one));
    }
    return all_made;
}

void CredentialGiveBacks::make_kept(cred::CredentialStore& store) {
    {
        std::lock_guard turn(turn_);
        if (kept_.empty()) return;
    }
    (void)give_back(store, {});
}

}  // namespace pellora::book
