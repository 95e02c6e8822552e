/*
 * Routes each password operation to the place that the entry's store names: nowhere, the
 * credential store or the vault side. For the credential store, the id is first turned into a
 * record, then the give-backs kept for that id are made, and only then is the record written or
 * deleted. Vault calls are passed straight on to VaultAccess, which takes its own locks. A
 * password put by mistake of a later step is taken back through the give-backs of its store, not
 * through a plain removal.
 */
#include "book/passwords.hpp"

#include "cred/credentials.hpp"
#include "said/said.hpp"

namespace pellora::book {
namespace {

std::string in_credential_manager(const cred::StoreFailure& failure) { return "Credential Manager: " + failure.text; }

// What an earlier refused work could not give back goes first, so that this write is never undone by it: that of
// the entry written here under the caller's lock of it, any other only under its own lock, free now.
void make_kept_give_backs(Keepers keepers, std::string_view id) {
    if (keepers.credential_give_backs) keepers.credential_give_backs->make_kept(keepers.credentials, id);
}

}  // namespace

Result<std::optional<cred::Secret>> vault_read_gate(Keepers keepers, const Entry& entry) {
    switch (entry.store) {
        case Store::none: return std::optional<cred::Secret>();
        case Store::credman: {
            auto read = cred::read_entry_password(keepers.credentials, entry.id);
            // This error already starts with "Credential Manager: ", so it is passed on as it is;
            // in_credential_manager would say the prefix twice.
            if (read.error) return fail(*read.error);
            return std::move(read.password);
        }
        case Store::vault: return keepers.vault.read(entry.id);
    }
    return std::optional<cred::Secret>();
}

Result<std::optional<cred::Secret>> read_current_password(Keepers keepers, const Entry& entry) {
    // Only the vault has a copy in memory that can be older than its file, so the other stores use
    // the plain read.
    if (entry.store == Store::vault) return keepers.vault.read_current(entry.id);
    return vault_read_gate(keepers, entry);
}

Result<void> put_entry_password(Keepers keepers, const Entry& entry, const cred::Secret& password) {
    switch (entry.store) {
        case Store::none: return ok();
        case Store::credman: {
            auto record = cred::credential_entry(entry.id);
            // An id that gives no record is refused here, before a kept give-back or the write has
            // touched the store.
            if (auto* sentence = std::get_if<std::string>(&record)) return fail(*sentence);
            make_kept_give_backs(keepers, entry.id);
            if (auto failure = cred::credential_write(keepers.credentials, std::get<cred::CredentialRecord>(record),
                                                      password.text()))
                return fail(in_credential_manager(*failure));
            return ok();
        }
        case Store::vault: return keepers.vault.put(entry.id, password);
    }
    return ok();
}

Result<void> remove_entry_password(Keepers keepers, const Entry& entry) {
    return remove_password_in(keepers, entry.store, entry.id);
}

Result<void> remove_password_in(Keepers keepers, Store store, const std::string& id) {
    switch (store) {
        case Store::none: return ok();
        case Store::credman: {
            auto record = cred::credential_entry(id);
            if (auto* sentence = std::get_if<std::string>(&record)) return fail(*sentence);
            make_kept_give_backs(keepers, id);
            auto failure = cred::credential_delete(keepers.credentials, std::get<cred::CredentialRecord>(record));
            // A missing credential is success, so a removal can be repeated; every other failure
            // goes back with the prefix.
            if (failure && failure->kind != cred::FailureKind::not_found) return fail(in_credential_manager(*failure));
            return ok();
        }
        case Store::vault: return keepers.vault.remove(id);
    }
    return ok();
}

void take_back_password(Keepers keepers, Store store, const std::string& id, const cred::Secret& put) {
    std::vector<GiveBack> back;
    // The last part is what the id held before, here nothing, so giving back means removal. The
    // copy is what the store's present password is compared with.
    back.push_back(GiveBack{id, put.copy(), std::nullopt});
    switch (store) {
        case Store::none: return;
        case Store::credman: (void)give_back_credentials(keepers, std::move(back)); return;
        case Store::vault: (void)keepers.vault.give_back(std::move(back)); return;
    }
}

bool give_back_credentials(Keepers keepers, std::vector<GiveBack> back) {
    if (keepers.credential_give_backs)
        return keepers.credential_give_backs->give_back(keepers.credentials, std::move(back));
    CredentialGiveBacks here;  // nothing to keep them in: tried once
    return here.give_back(keepers.credentials, std::move(back));
}

}  // namespace pellora::book
