/*
 * Keeps each record and its blob in a map keyed by target, under one mutex that every method holds
 * throughout. Write, read and remove check the planted failure first, so a failing call leaves the
 * map unchanged. The inspecting methods and plant skip that check and still work meanwhile.
 */
#include "cred/fake_store.hpp"

#include "cred/credentials.hpp"

namespace pellora::cred {

std::optional<StoreFailure> FakeStore::write(const CredentialRecord& record, const std::vector<std::uint8_t>& blob) {
    std::lock_guard lock(mutex_);
    if (failure_) return failure_;
    // Replaces an existing item whole, record and blob together.
    items_[record.target] = Item{record, blob};
    return std::nullopt;
}

std::variant<SecretBytes, StoreFailure> FakeStore::read(const std::string& target) {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    auto found = items_.find(target);
    if (found == items_.end()) return not_found_failure();
    // Wraps a copy, so wiping the result leaves the stored blob intact for later reads.
    return SecretBytes(found->second.blob);
}

std::optional<StoreFailure> FakeStore::remove(const std::string& target) {
    std::lock_guard lock(mutex_);
    if (failure_) return failure_;
    // Removing a target twice succeeds, then reports not found.
    if (items_.erase(target) == 0) return not_found_failure();
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> FakeStore::blob(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find(target);
    if (found == items_.end()) return std::nullopt;
    return found->second.blob;
}

std::optional<CredentialRecord> FakeStore::record(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find(target);
    if (found == items_.end()) return std::nullopt;
    return found->second.record;
}

void FakeStore::plant(const std::string& target, std::vector<std::uint8_t> blob) {
    std::lock_guard lock(mutex_);
    // The record carries only the target; its other fields stay empty.
    items_[target] = Item{CredentialRecord{"", target, "", ""}, std::move(blob)};
}

std::size_t FakeStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void FakeStore::fail_with(std::optional<StoreFailure> failure) {
    std::lock_guard lock(mutex_);
    // Passing nullopt clears the failure; stored items survive it.
    failure_ = std::move(failure);
}

}  // namespace pellora::cred
