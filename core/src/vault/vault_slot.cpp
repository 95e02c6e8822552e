#include "vault/vault_slot.hpp"

#include "said/said.hpp"
#include "store/lock_file.hpp"

namespace pellora::vault {
namespace {

// Under vault.json.lock (held by the caller): the file's map takes the place of the one in memory, whose
// passwords are wiped; a missing file keeps the map in memory, to be written anew by the next seal.
Result<void> take_file_map(Vault& vault) {
    auto now = reload_vault(vault);
    if (!now) return now.failure();
    if (*now) vault.secrets = std::move(**now);
    return ok();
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
    auto held = slot_.lock();
    if (!held) return held.failure();
    if (!**held) return fail(said::unlock_first);
    Vault& vault = ***held;
    auto lock = store::lock_vault_file(vault.path);
    if (!lock) return lock.failure();
    if (auto taken = take_file_map(vault); !taken) return taken.failure();
    auto found = vault.secrets.find(id);
    if (found == vault.secrets.end()) return std::optional<cred::Secret>();
    return std::optional<cred::Secret>(found->second.copy());
}

Result<void> SlotPasswords::put(const std::string& id, const cred::Secret& password) {
    auto held = slot_.lock();
    if (!held) return held.failure();
    if (!**held) return fail(said::unlock_first);
    Vault& vault = ***held;
    cred::Secret copy = password.copy();
    auto lock = store::lock_vault_file(vault.path);
    if (!lock) return lock.failure();
    if (auto taken = take_file_map(vault); !taken) return taken.failure();
    vault.secrets.insert_or_assign(id, std::move(copy));  // a password already there is wiped as it goes
    return seal_vault(vault);
}

Result<void> SlotPasswords::remove(const std::string& id) {
    auto held = slot_.lock();
    if (!held) return held.failure();
    if (!**held) return ok();
    Vault& vault = ***held;
    auto lock = store::lock_vault_file(vault.path);
    if (!lock) return lock.failure();
    if (auto taken = take_file_map(vault); !taken) return taken.failure();
    auto found = vault.secrets.find(id);
    if (found == vault.secrets.end()) return ok();
    vault.secrets.erase(found);
    return seal_vault(vault);
}

}  // namespace pellora::vault
