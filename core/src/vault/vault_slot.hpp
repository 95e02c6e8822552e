#pragma once
// The application state's vault slot (no Vault while locked, one unlocked Vault) and the entry passwords' way
// into it. Each call takes the slot's lock ("busy" when poisoned); a change takes vault.json.lock first, then the
// slot's lock, and holds both across the re-read of the file and the seal, so that another process's passwords
// sealed meanwhile survive. The slot's lock is held only for a look at the vault's path while the file is waited
// for: a hold_file of another thread, which keeps vault.json.lock and then takes the slot's lock for its change,
// never waits for this thread.
//
//   vault::VaultSlot slot;                        // in the application state
//   vault::SlotPasswords passwords(slot);         // the VaultAccess that book_save, open_router… use
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "book/passwords.hpp"
#include "sync/poison_lock.hpp"
#include "vault/vault.hpp"

namespace pellora::vault {

using VaultSlot = sync::PoisonLock<std::optional<Vault>>;

class SlotPasswords final : public book::VaultAccess {
public:
    explicit SlotPasswords(VaultSlot& slot) : slot_(slot) {}

    Result<std::unique_ptr<FileHold>> hold_file() override;
    Result<std::unique_ptr<FileHold>> hold_left_journal(const std::filesystem::path& book_path) override;
    Result<bool> unlocked() override;
    Result<std::optional<cred::Secret>> read(const std::string& id) override;
    Result<std::optional<cred::Secret>> read_current(const std::string& id) override;
    Result<void> reload() override;
    Result<void> put(const std::string& id, const cred::Secret& password) override;
    Result<void> remove(const std::string& id) override;
    Result<Before> change_all(const std::vector<Change>& changes) override;
    Result<std::string> tag(std::string_view id, const cred::Secret& password) override;
    Result<bool> holds_tagged(const std::string& id, std::string_view tag) override;
    Result<void> give_back(std::vector<book::GiveBack> back) override;
    Result<void> keep_former(const std::filesystem::path& book_path,
                             const std::vector<book::Versions>& deciding) override;
    Result<void> settle_former(bool committed) override;

private:
    // The change steps: the slot's vault, with vault.json.lock held, the map brought up to the file and what is
    // kept to give back made first.
    template <class T, class Step>
    Result<T> on_vault_file_to_change(Result<T> when_locked, Step step);

    // Whether this thread holds vault.json.lock through hold_file.
    bool held_here();

    VaultSlot& slot_;
    std::vector<book::GiveBack> kept_;  // not given back yet; only touched while the slot's lock is held
    // The thread whose hold_file holds vault.json.lock, while one does.
    std::mutex holder_turn_;
    std::optional<std::thread::id> holder_;
    // The vault.json whose change keep_former journaled, until settle_former: only touched by the thread that holds
    // vault.json.lock through hold_file.
    std::optional<std::filesystem::path> journaled_;
};

}  // namespace pellora::vault
