#pragma once
// An in-memory credential store for tests that cannot have the system's keyring: the same not-found rules as the
// real one, and a way to make the next calls fail as the platform would.
#include <map>
#include <mutex>

#include "cred/credential_store.hpp"

namespace pellora::cred {

class FakeStore final : public CredentialStore {
public:
    std::optional<StoreFailure> write(const CredentialRecord& record, const std::vector<std::uint8_t>& blob) override;
    std::variant<SecretBytes, StoreFailure> read(const std::string& target) override;
    std::optional<StoreFailure> remove(const std::string& target) override;

    // What a test inspects or plants: the blob kept under a target, as another program could have left it.
    std::optional<std::vector<std::uint8_t>> blob(const std::string& target) const;
    std::optional<CredentialRecord> record(const std::string& target) const;
    void plant(const std::string& target, std::vector<std::uint8_t> blob);
    std::size_t size() const;

    // Every later call fails with this failure until cleared.
    void fail_with(std::optional<StoreFailure> failure);

private:
    struct Item {
        CredentialRecord record;
        std::vector<std::uint8_t> blob;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::optional<StoreFailure> failure_;
};

}  // namespace pellora::cred
