#include "vault/vault_slot.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "said/said.hpp"
#include "store/lock_file.hpp"

namespace pellora::vault {
namespace {

// The steps every change and fresh read share: the slot's vault, unless it is locked (then `when_locked` is
// the answer), with vault.json.lock held and the map brought up to the file, handed to `step`.
template <class T, class Step>
Result<T> on_vault_file(VaultSlot& slot, Result<T> when_locked, Step step) {
    auto held = slot.lock();
    if (!held) return held.failure();
    if (!**held) return when_locked;
    Vault& vault = ***held;
    auto lock = store::lock_vault_file(vault.path);
    if (!lock) return lock.failure();
    if (auto taken = take_file_map(vault); !taken) return taken.failure();
    return step(vault);
}

// The map changed by `change` and sealed; when the seal or its write fails, the map is the one before.
template <class Change>
Result<void> seal_changed(Vault& vault, Change change) {
    Secrets before;
    for (const auto& [id, password] : vault.secrets) before.emplace(id, password.copy());
    change(vault.secrets);
    auto sealed = seal_vault(vault);
    if (!sealed) vault.secrets = std::move(before);
    return sealed;
}

}  // namespace

Result<bool> SlotPasswords::unlocked() {
    auto held = slot_.lock();
    if (!held) return held.failure();
    return (*held)->has_value();
}

Result<std::optional<cred::Secret>> SlotPasswords::read(const std::string& id) {
    auto held = slot_.lock();
    if (!held) return held.failure();
    if (!**held) return fail(said::unlock_first);
    const Secrets& secrets = (**held)->secrets;
    auto found = secrets.find(id);
    if (found == secrets.end()) return std::optional<cred::Secret>();
    return std::optional<cred::Secret>(found->second.copy());
}

Result<std::optional<cred::Secret>> SlotPasswords::read_current(const std::string& id) {
    return on_vault_file<std::optional<cred::Secret>>(slot_, fail(said::unlock_first),
                                                      [&](Vault& vault) -> Result<std::optional<cred::Secret>> {
                                                          auto found = vault.secrets.find(id);
                                                          if (found == vault.secrets.end())
                                                              return std::optional<cred::Secret>();
                                                          return std::optional<cred::Secret>(found->second.copy());
                                                      });
}

Result<void> SlotPasswords::reload() {
    return on_vault_file<void>(slot_, ok(), [](Vault&) { return ok(); });
}

Result<void> SlotPasswords::put(const std::string& id, const cred::Secret& password) {
    cred::Secret copy = password.copy();
    return on_vault_file<void>(slot_, fail(said::unlock_first), [&](Vault& vault) {
        vault.secrets.insert_or_assign(id, std::move(copy));  // a password already there is wiped as it goes
        return seal_vault(vault);
    });
}

Result<void> SlotPasswords::remove(const std::string& id) {
    return on_vault_file<void>(slot_, ok(), [&](Vault& vault) -> Result<void> {
        auto found = vault.secrets.find(id);
        if (found == vault.secrets.end()) return ok();
        vault.secrets.erase(found);
        return seal_vault(vault);
    });
}

Result<void> SlotPasswords::put_all(const std::vector<std::pair<std::string_view, const cred::Secret*>>& passwords) {
    if (passwords.empty()) return ok();
    return on_vault_file<void>(slot_, fail(said::unlock_first), [&](Vault& vault) {
        // In the given order (a repeated id's last password the one kept), each put just after the one before:
        // ids that come in ascending order, as new ones are drawn, go in without a search from the root; any other
        // is searched for as usual.
        return seal_changed(vault, [&](Secrets& secrets) {
            auto next = secrets.begin();
            for (const auto& [id, password] : passwords)
                next = std::next(secrets.insert_or_assign(next, std::string(id), password->copy()));
        });
    });
}

Result<void> SlotPasswords::remove_all(const std::vector<std::string>& ids) {
    if (ids.empty()) return ok();
    return on_vault_file<void>(slot_, ok(), [&](Vault& vault) -> Result<void> {
        if (std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return vault.secrets.contains(id); }))
            return ok();
        return seal_changed(vault, [&](Secrets& secrets) {
            for (const std::string& id : ids) secrets.erase(id);
        });
    });
}

}  // namespace pellora::vault
