#include "book/password_change.hpp"

#include <utility>
#include <vector>

#include "cred/credentials.hpp"

namespace pellora::book {
namespace {

// What the credential store is owed by a save from `former` to `saved` with the password `to_write`, `tag` being
// the vault's tag of a password that moves between the vault and the credential store, should a kill stop the
// change midway. A put goes while the book does not name it there: a new entry's that the book never took, an
// entry kept nowhere, a move out of the vault that the vault still holds, a new password beside the vault's (the
// record names it as this change's own put: it goes while the book keeps the entry in the vault). A former copy in
// the credential store goes once the book names the store the password moved to (the vault holding that same
// password, or nowhere).
std::optional<OwedPassword> owed_by_save(const std::optional<Entry>& former, const Entry& saved,
                                         const std::optional<cred::Secret>& to_write, const std::string& tag) {
    if (saved.store == Store::credman && to_write) {
        if (!former) return OwedPassword{saved.id, {}};
        if (former->store == Store::credman) return std::nullopt;  // the book names the store all along
        if (former->store == Store::vault && !tag.empty()) return OwedPassword{saved.id, tag};
        // A new password beside the vault's: this change's own put, gone while the book keeps the vault's.
        if (former->store == Store::vault) return OwedPassword{.id = saved.id, .put = true};
        return OwedPassword{saved.id, {}, true};  // kept nowhere before
    }
    if (!former || former->store != Store::credman) return std::nullopt;
    if (saved.store == Store::none) return OwedPassword{saved.id, {}, true};
    if (saved.store == Store::vault && !tag.empty()) return OwedPassword{saved.id, tag};
    return std::nullopt;
}

// The removal of an item under the id of an entry that is to be kept nowhere, owed through a record written before
// the book names it so (a kill past the book's write then leaves the removal to the store's next open): none when
// the store holds no item there. Under the entry's lock every put under the id is made by a change that holds it,
// so an item not there now is not there until this change lets go. A store that cannot tell (a locked keyring)
// refuses the change before anything is written.
Result<std::optional<OwedRecord>> owe_stray(Keepers keepers, const std::filesystem::path& book_path,
                                            const std::string& id) {
    auto held = cred::read_entry_password(keepers.credentials, id);
    if (held.error) return fail(*held.error);
    if (!held.password) return std::optional<OwedRecord>{};
    auto record = OwedRecord::make(book_path, {OwedPassword{.id = id, .nowhere = true}});
    if (!record) return record.failure();
    return std::optional<OwedRecord>{std::move(*record)};
}

}  // namespace

Result<PasswordRoad> PasswordRoad::begin(Keepers keepers, const std::filesystem::path& book_path,
                                         const std::optional<Entry>& former, const std::optional<Entry>& after,
                                         const cred::Secret* typed) {
    PasswordRoad road;
    if (former) road.former_ = clone_entry(*former);
    if (after) road.after_ = clone_entry(*after);
    if (!after) {
        // A delete: the book written without the entry first, then its credential-store item removed.
        if (former && former->store == Store::credman) {
            auto record = OwedRecord::make(book_path, {{former->id, {}}});
            if (!record) return record.failure();
            road.owed_.emplace(std::move(*record));
            road.removes_after_ = true;
        }
        return road;
    }
    const Entry& saved = *after;
    // What an earlier refused change of this entry could not give back to the credential store yet is made first,
    // under this road's lock of it: every read of the entry's item below then finds the entry's own password, never
    // the refused change's, which a move out of the store would otherwise carry on as the entry's.
    const bool uses_credentials =
        saved.store == Store::credman || (former && (former->store == Store::credman || saved.store == Store::none));
    if (uses_credentials && keepers.credential_give_backs)
        keepers.credential_give_backs->make_kept(keepers.credentials, saved.id);
    // An entry kept nowhere keeps nothing in the credential store either: whatever item stands under its id (a copy
    // its book no longer names, another program's) goes once the book names it kept nowhere. A new entry's id names
    // none; a former copy there is owed below, as every move out of that store.
    if (former && former->store != Store::credman && saved.store == Store::none) {
        auto owed = owe_stray(keepers, book_path, saved.id);
        if (!owed) return owed.failure();
        if (*owed) road.owed_.emplace(std::move(**owed));
        road.removes_after_ = road.owes_stray_ = road.owed_.has_value();
    }
    const bool store_changed = former && former->store != saved.store;
    bool read_from_vault = false;
    if (typed) {
        road.to_write_ = typed->copy();
    } else if (store_changed && saved.store != Store::none) {
        // What the store holds now: under the entry's lock nobody changes it meanwhile.
        auto kept = read_current_password(keepers, *former);
        if (!kept) return kept.failure();
        road.to_write_ = std::move(*kept);
        read_from_vault = former->store == Store::vault;
    }
    // The vault's tag of a password that moves between the vault and the credential store: what the record names.
    std::string tag;
    const bool into_vault_from_credentials = saved.store == Store::vault && former && former->store == Store::credman;
    if (road.to_write_ && (read_from_vault || into_vault_from_credentials)) {
        auto made = keepers.vault.tag(saved.id, *road.to_write_);
        if (!made) return made.failure();
        tag = std::move(*made);
    }
    const bool into_vault = road.to_write_ && saved.store == Store::vault;
    road.vault_put_first_ = into_vault && (!former || former->store != Store::vault);
    road.vault_put_after_ = into_vault && !road.vault_put_first_;
    road.vault_removes_after_ = former && former->store == Store::vault && saved.store != Store::vault;

    if (auto owe = owed_by_save(former, saved, road.to_write_, tag)) {
        auto record = OwedRecord::make(book_path, {*owe});
        if (!record) return record.failure();
        road.owed_.emplace(std::move(*record));
        road.removes_after_ = former && former->store == Store::credman && saved.store != Store::credman;
    }
    if (!road.to_write_ || saved.store != Store::credman) return road;
    // What the store held under the id, given back should the change be refused.
    auto held = cred::read_entry_password(keepers.credentials, saved.id);
    if (held.error) {
        road.give_back(keepers);
        return fail(*held.error);
    }
    if (auto put = put_entry_password(keepers, saved, *road.to_write_); !put) {
        road.give_back(keepers);
        return put.failure();
    }
    road.put_ = GiveBack{saved.id, road.to_write_->copy(), std::move(held.password)};
    return road;
}

bool PasswordRoad::writes_vault() const { return vault_put_first_ || vault_put_after_ || vault_removes_after_; }

Result<void> PasswordRoad::before_book(Keepers keepers) {
    if (!vault_put_first_) return ok();
    if (auto put = put_entry_password(keepers, *after_, *to_write_); !put) return put.failure();
    vault_put_made_ = true;
    return ok();
}

Result<void> PasswordRoad::after_book(Keepers keepers) {
    // A refusal of a put that replaces the vault's password leaves the vault's own.
    if (vault_put_after_)
        if (auto put = put_entry_password(keepers, *after_, *to_write_); !put) return put.failure();
    if (vault_removes_after_)
        if (auto removed = remove_entry_password(keepers, *former_); !removed) return removed.failure();
    return ok();
}

void PasswordRoad::take_back_vault(Keepers keepers) {
    if (!vault_put_made_) return;
    take_back_password(keepers, Store::vault, after_->id, *to_write_);
    vault_put_made_ = false;
}

Result<void> PasswordRoad::finish(Keepers keepers) {
    if (!owed_) return ok();
    if (!removes_after_) {
        owed_->done();  // the book names the put
        return ok();
    }
    return make_owed(keepers, *owed_);
}

void PasswordRoad::drop_record() {
    if (owed_) owed_->done();
}

void PasswordRoad::give_back(Keepers keepers) {
    bool given = true;
    if (put_) {
        std::vector<GiveBack> back;
        back.push_back(std::move(*put_));
        put_.reset();
        given = give_back_credentials(keepers, std::move(back));
    }
    // A record that owes the former copy's removal stays for the store's next open, whose reading of the book
    // decides; one that owes only this road's put goes once the put is given back, and one that owes an item the
    // entry never kept there goes with the refused change.
    if (owed_ && ((given && !removes_after_) || owes_stray_)) owed_->done();
}

}  // namespace pellora::book
