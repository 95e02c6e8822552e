#pragma once
// An in-memory credential store for tests that cannot have the system's keyring: the same not-found rules as the
// real one, and a way to make the next calls fail as the platform would.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "cred/credential_store.hpp"

namespace pellora::cred {

class FakeStore final : public CredentialStore {
public:
    std::optional<StoreFailure> write(const CredentialRecord& record, const std::vector<std::uint8_t>& blob) override;
    std::variant<SecretBytes, StoreFailure> read(const std::string& target) override;
    std::optional<StoreFailure> remove(const std::string& target) override;
    // Opens a store turned locked again, as a person answering its prompt does.
    std::optional<StoreFailure> unlock() override;
    std::optional<StoreFailure> check_open() override;

    // What a test inspects or plants: the blob kept under a target, as another program could have left it.
    std::optional<std::vector<std::uint8_t>> blob(const std::string& target) const;
    std::optional<CredentialRecord> record(const std::string& target) const;
    void plant(const std::string& target, std::vector<std::uint8_t> blob);
    std::size_t size() const;

    // Every later call fails with this failure until cleared.
    void fail_with(std::optional<StoreFailure> failure);

    // The store turns locked at its n-th call from now (unlock, check_open, write, read and remove count, 1 the next):
    // that call and every later one but unlock are refused as a locked keyring refuses them, until unlock opens it.
    void turn_locked_at(std::size_t call);
    bool locked() const;

    // Every call from now on waits, as a call to a locked keyring waits for the person to answer its unlock
    // prompt, until release() lets all of them go on.
    void hold();
    void release();
    // The same for the unlock alone, as a prompt that stands unanswered: every unlock waits until release().
    void hold_unlock();
    // The same for the removals alone: every remove waits until release().
    void hold_removals();
    // The same for the writes alone: every write waits until release().
    void hold_writes();
    // From now on each call notes whether the lock file at the path is held, by this process or another, when it is
    // made: for the tests that prove no call is made under it.
    void watch_lock(std::filesystem::path lock_path);
    std::size_t calls_under_lock() const;
    std::size_t calls() const;

    // Waits up to the time given until `count` calls are waiting; false when they are not by then.
    bool wait_for_held_calls(std::size_t count, std::chrono::milliseconds within);

private:
    // Called with the store's lock taken; gives it back while held.
    void wait_while_held(std::unique_lock<std::mutex>& lock);
    // Called with the store's lock taken: counts the call, and gives the refusal of a store turned locked.
    std::optional<StoreFailure> count_call();

    struct Item {
        CredentialRecord record;
        std::vector<std::uint8_t> blob;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::optional<StoreFailure> failure_;
    bool held_ = false;
    bool removals_held_ = false;
    bool writes_held_ = false;
    bool unlock_held_ = false;
    std::size_t calls_ = 0;
    std::filesystem::path watched_;
    std::size_t under_lock_ = 0;
    std::size_t lock_at_ = 0;  // 0: never
    bool locked_ = false;
    std::size_t waiting_ = 0;
    std::condition_variable changed_;
};

}  // namespace pellora::cred
