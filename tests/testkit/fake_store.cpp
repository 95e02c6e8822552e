/*
 * Keeps credentials in a map and plays a keyring's waits and refusals on demand. Write, read and
 * remove follow one order: wait while held, be counted, be refused if locked, give the planted
 * failure, and only then touch the map. A test sets the holds and failures from its own thread
 * under the same mutex. The one condition variable serves both directions: a held call announces
 * that it is waiting, and release() wakes it.
 */
#include "testkit/fake_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "cred/credentials.hpp"

namespace pellora::cred {

std::optional<StoreFailure> FakeStore::write(const CredentialRecord& record, const std::vector<std::uint8_t>& blob) {
    std::unique_lock lock(mutex_);
    // waiting_ is raised before the notify, so wait_for_held_calls sees this call as soon as it
    // wakes. The wait gives the mutex up, without which release() could never clear the flag.
    if (writes_held_) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !writes_held_; });
        --waiting_;
    }
    wait_while_held(lock);
    // Counting comes after the waits, so calls() leaves out a call that is still held. A locked
    // store's refusal wins over the planted failure, and a call that fails either way has still
    // been counted.
    if (auto refused = count_call()) return refused;
    if (failure_) return failure_;
    items_[record.target] = Item{record, blob};
    return std::nullopt;
}

std::variant<SecretBytes, StoreFailure> FakeStore::read(const std::string& target) {
    std::unique_lock lock(mutex_);
    wait_while_held(lock);
    if (auto refused = count_call()) return *refused;
    if (failure_) return *failure_;
    auto found = items_.find(target);
    if (found == items_.end()) return not_found_failure();
    return SecretBytes(found->second.blob);
}

std::optional<StoreFailure> FakeStore::remove(const std::string& target) {
    std::unique_lock lock(mutex_);
    if (removals_held_) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !removals_held_; });
        --waiting_;
    }
    wait_while_held(lock);
    if (auto refused = count_call()) return refused;
    if (failure_) return failure_;
    if (items_.erase(target) == 0) return not_found_failure();
    return std::nullopt;
}

// Neither hold() nor fail_with() affects this call: only hold_unlock() makes it wait, and only
// turn_locked_at() makes it fail.
std::optional<StoreFailure> FakeStore::unlock() {
    std::unique_lock lock(mutex_);
    if (unlock_held_) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !unlock_held_; });
        --waiting_;
    }
    // Turning locked at the unlock itself is a prompt the person dismissed.
    if (++calls_ == lock_at_) {
        locked_ = true;
        return no_access_failure("the keyring that holds it stayed locked");
    }
    // The count has now moved past lock_at_ or has not reached it, so the store stays open until
    // the chosen call comes or a new one is set.
    locked_ = false;
    return std::nullopt;
}

std::optional<StoreFailure> FakeStore::check_open() {
    std::unique_lock lock(mutex_);
    if (auto refused = count_call()) return refused;
    return failure_;
}

std::optional<StoreFailure> FakeStore::count_call() {
    if (!watched_.empty()) {
        // A shared lock is refused while anyone holds the lock file.
        const int fd = ::open(watched_.c_str(), O_RDONLY | O_CLOEXEC);
        // Opening the file anew gives a lock owner of its own, so the try conflicts even with a
        // lock this same process holds. A lock file that does not exist yet counts as not held.
        if (fd >= 0) {
            if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++under_lock_;
            ::close(fd);
        }
    }
    // Compared for equality, so that calls after an unlock are not locked out again by a number
    // already passed.
    if (++calls_ == lock_at_) locked_ = true;
    if (locked_) return no_access_failure("the keyring that holds it stayed locked");
    return std::nullopt;
}

void FakeStore::watch_lock(std::filesystem::path lock_path) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(lock_path);
}

std::size_t FakeStore::calls_under_lock() const {
    std::lock_guard lock(mutex_);
    return under_lock_;
}

std::size_t FakeStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeStore::turn_locked_at(std::size_t call) {
    std::lock_guard lock(mutex_);
    // Kept as an absolute call number: after 5 calls, turn_locked_at(2) stores 7, so the sixth
    // call passes and the seventh is refused. 0 never matches, as the count is raised before it is
    // compared.
    lock_at_ = call == 0 ? 0 : calls_ + call;
}

bool FakeStore::locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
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
    // Goes straight to the map, so planting works in a locked, held or failing store and is not
    // counted as a call.
    items_[target] = Item{CredentialRecord{"", target, "", ""}, std::move(blob)};
}

std::size_t FakeStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void FakeStore::fail_with(std::optional<StoreFailure> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

void FakeStore::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeStore::hold_unlock() {
    std::lock_guard lock(mutex_);
    unlock_held_ = true;
}

void FakeStore::hold_removals() {
    std::lock_guard lock(mutex_);
    removals_held_ = true;
}

void FakeStore::hold_writes() {
    std::lock_guard lock(mutex_);
    writes_held_ = true;
}

void FakeStore::release() {
    {
        // The flags change under the mutex so that a call between testing its flag and falling
        // asleep cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        held_ = false;
        writes_held_ = false;
        unlock_held_ = false;
        removals_held_ = false;
    }
    changed_.notify_all();
}

bool FakeStore::wait_for_held_calls(std::size_t count, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    // All kinds of held calls share one number: a held write and a held unlock together satisfy a
    // count of 2.
    return changed_.wait_for(lock, within, [&] { return waiting_ >= count; });
}

void FakeStore::wait_while_held(std::unique_lock<std::mutex>& lock) {
    if (!held_) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
}

}  // namespace pellora::cred
