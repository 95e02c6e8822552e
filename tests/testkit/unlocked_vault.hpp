#pragma once
// For tests that need an unlocked vault with a real vault.json but not the master password: a vault sealed
// under a random key (no derivation, so no Argon2 time), put in a slot as vault_create would leave it.
//
//   vault::VaultSlot slot;
//   auto made = vault::unlocked_for_tests(dir / "vault.json");   // writes vault.json holding {}
//   **slot.lock() = std::move(made);
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "os/random.hpp"
#include "text/hex.hpp"
#include "vault/vault.hpp"
#include "vault/vault_slot.hpp"

namespace pellora::vault {

inline Vault unlocked_for_tests(const std::filesystem::path& path, Secrets secrets = {}) {
    auto salt = os::random_bytes(sealed::salt_bytes);
    Vault vault{path,
                sealed::Kdf{std::string(sealed::written_alg), sealed::written_m_kib, sealed::written_t,
                            sealed::written_p, text::hex_encode(*salt)},
                sealed::Key(), std::move(secrets)};
    (void)os::fill_random(vault.key.bytes());
    if (auto sealed = seal_vault(vault); !sealed) throw std::runtime_error(sealed.error());
    return vault;
}

// A vault made in `data` as vault_create makes it, under `master` (its derivation included), for tests whose
// processes unlock it with that password.
inline Vault created_for_tests(const std::filesystem::path& data, const std::string& master) {
    std::filesystem::create_directories(data);
    auto made = create_vault_job(data / "vault.json", cred::Secret(master));
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
}

}  // namespace pellora::vault

namespace pellora::vault {

// A real vault for command tests: the state's slot and its vault.json, unlocked, locked and given passwords at
// will, and read back from the file.
//
//   TestVault vault{state.vault, data / "vault.json"};
//   vault.unlock();  vault.keep("id", "pw");  vault.lock();  vault.in_file();   // {"id": "pw"}
class TestVault {
public:
    TestVault(VaultSlot& slot, std::filesystem::path path) : slot_(slot), path_(std::move(path)) {}

    // Puts the vault back into the slot: the one locked before, or a new one with its own vault.json.
    void unlock() {
        auto held = slot_.lock();
        if (**held) return;
        if (aside_) {
            **held = std::move(*aside_);
            aside_.reset();
        } else {
            **held = unlocked_for_tests(path_);
        }
    }
    // Takes the vault out of the slot (kept aside with its key, so that unlock() gives the same one back).
    void lock() {
        auto held = slot_.lock();
        if (**held) aside_ = std::move(**held);
        (*held)->reset();
    }
    // No vault at all: the slot emptied and vault.json removed; then a new one, unlocked.
    void start_afresh() {
        (*slot_.lock())->reset();
        aside_.reset();
        std::filesystem::remove(path_);
        unlock();
    }
    // Keeps a password in the vault as the entry passwords do (the vault unlocked first when it is not).
    void keep(const std::string& id, const std::string& password) {
        const bool was_locked = !**slot_.lock();
        unlock();
        SlotPasswords passwords(slot_);
        if (auto put = passwords.put(id, cred::Secret(password)); !put) throw std::runtime_error(put.error());
        if (was_locked) lock();
    }
    // What vault.json holds now, id -> password; empty when there is no vault.
    std::map<std::string, std::string> in_file() {
        std::map<std::string, std::string> out;
        auto held = slot_.lock();
        const Vault* vault = **held ? &***held : (aside_ ? &*aside_ : nullptr);
        if (!vault) return out;
        auto now = reload_vault(*vault);
        if (!now) throw std::runtime_error(now.error());
        if (*now)
            for (const auto& [id, password] : **now) out[id] = password.text();
        return out;
    }
    // The file's password for the id, or "(none)".
    std::string in_file(const std::string& id) {
        auto all = in_file();
        auto found = all.find(id);
        return found == all.end() ? "(none)" : found->second;
    }

private:
    VaultSlot& slot_;
    std::filesystem::path path_;
    std::optional<Vault> aside_;
};

}  // namespace pellora::vault
