#include "book/entry_locks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "os/error.hpp"
#include "store/folders.hpp"

namespace pellora::book {
namespace {

// How long a waiter sleeps between two tries of a byte another holder has: as for the lock files, short beside the
// bound and beside a holder's change, long enough that a waiter costs nothing.
constexpr std::chrono::milliseconds between_tries{2};

}  // namespace

std::filesystem::path entry_locks_path(const std::filesystem::path& book_path) {
    std::filesystem::path path = book_path;
    path.replace_extension("entries.lock");
    return path;
}

std::uint64_t entry_lock_offset(std::string_view id) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : id) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    // The high bits folded onto the low ones: FNV's low bits alone mix least.
    return (hash ^ (hash >> 24) ^ (hash >> 48)) % entry_lock_bytes;
}

Result<void> EntryLocks::open() {
    if (fd_) return ok();
    if (auto made = store::create_folders(path_.parent_path()); !made) return made.failure();
    fd_ = os::Fd(store::open_lock_file(AT_FDCWD, path_.c_str(), store::LockOpen::create));
    if (!fd_) return fail("cannot open " + path_.string() + ": " + os::error_text(errno));
    return ok();
}

Failure EntryLocks::cannot_lock(int error) const {
    // A byte lock for writing asks for a descriptor open for writing: another user's lock file, which this user
    // may only read, refuses it as a file this user may not write.
    if (error == EBADF) error = EACCES;
    return fail("cannot lock " + path_.string() + ": " + os::error_text(error));
}

int EntryLocks::lock_bytes(std::uint64_t first, std::uint64_t last, bool lock) {
    struct flock bytes {};
    bytes.l_type = lock ? F_WRLCK : F_UNLCK;
    bytes.l_whence = SEEK_SET;
    bytes.l_start = static_cast<off_t>(first);
    bytes.l_len = static_cast<off_t>(last - first + 1);
    bytes.l_pid = 0;  // an open-file-description lock asks for 0 here
    while (::fcntl(fd_.get(), F_OFD_SETLK, &bytes) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> EntryLocks::ranges_for(
    const std::vector<std::uint64_t>& bytes) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const std::uint64_t byte : bytes) {
        if (!ranges.empty() && ranges.back().second + 1 == byte) {
            ranges.back().second = byte;  // side by side: one range, as the kernel would keep it
        } else {
            ranges.emplace_back(byte, byte);
        }
    }
    if (ranges.size() <= most_ranges_in_a_take) return ranges;
    // The gaps that may be filled, smallest first: gap i lies between range i and range i + 1.
    std::vector<std::pair<std::uint64_t, std::size_t>> gaps;
    gaps.reserve(ranges.size() - 1);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        const std::uint64_t after = ranges[i].second + 1, before = ranges[i + 1].first;
        const auto held = bytes_.lower_bound(after);
        if (held != bytes_.end() && held->first < before) continue;
        gaps.emplace_back(before - after, i);
    }
    const std::size_t to_fill = std::min(gaps.size(), ranges.size() - most_ranges_in_a_take);
    std::partial_sort(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(to_fill), gaps.end());
    std::vector<bool> filled(ranges.size(), false);
    for (std::size_t k = 0; k < to_fill; ++k) filled[gaps[k].second] = true;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> joined;
    joined.reserve(most_ranges_in_a_take);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0 && filled[i - 1]) {
            joined.back().second = ranges[i].second;
        } else {
            joined.push_back(ranges[i]);
        }
    }
    return joined;
}

Result<void> EntryLocks::take(const std::vector<std::string>& ids, std::string_view busy,
                              std::chrono::milliseconds limit) {
    // The bytes this take must lock, ascending, each once: those of held ids, and those a held id already stands
    // on, need nothing.
    std::vector<std::pair<std::uint64_t, const std::string*>> wanted;
    wanted.reserve(ids.size());
    for (const std::string& id : ids)
        if (!held_.contains(id)) wanted.emplace_back(entry_lock_offset(id), &id);
    if (wanted.empty()) return ok();
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::uint64_t> bytes;
    bytes.reserve(wanted.size());
    for (const auto& [offset, id] : wanted)
        if (!bytes_.contains(offset) && (bytes.empty() || bytes.back() != offset)) bytes.push_back(offset);
    if (auto opened = open(); !opened) return opened.failure();

    const store::LockReport::Mutex told = tell_taking(store::LockReport::waited);
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + store::WaitBudget::allowed(limit);
    bool waited = false;
    // What the take spent waiting for another holder comes out of the command's one bound, taken or refused.
    auto spend = [&] {
        if (waited) store::WaitBudget::spend(std::chrono::steady_clock::now() - started);
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> locked;  // by this take, ascending
    auto undo = [&] {
        spend();
        for (const auto& [first, last] : locked) (void)lock_bytes(first, last, false);
        tell_taken(told, store::LockReport::waited, false);
        if (held_.empty()) fd_.close();
    };
    for (const auto& [first, last] : ranges_for(bytes)) {
        for (;;) {
            const int error = lock_bytes(first, last, true);
            if (error == 0) break;
            if (error != EAGAIN && error != EACCES) {
                undo();
                return cannot_lock(error);
            }
            waited = true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) {
                undo();
                return fail(busy);
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(between_tries, until - now));
        }
        locked.emplace_back(first, last);
    }
    spend();
    tell_taken(told, store::LockReport::waited, true);
    for (const auto& [offset, id] : wanted) {
        if (!held_.emplace(*id, offset).second) continue;  // the same id twice in one take
        ++bytes_[offset];
    }
    return ok();
}

Result<bool> EntryLocks::try_take(std::string_view id) {
    if (holds(id)) return true;
    const std::uint64_t offset = entry_lock_offset(id);
    if (!bytes_.contains(offset)) {
        if (auto opened = open(); !opened) return opened.failure();
        const store::LockReport::Mutex told = tell_taking(store::LockReport::tried);
        const int error = lock_bytes(offset, offset, true);
        tell_taken(told, store::LockReport::tried, error == 0);
        if (error != 0) {
            if (held_.empty()) fd_.close();
            if (error == EAGAIN || error == EACCES) return false;
            return cannot_lock(error);
        }
    }
    held_.emplace(std::string(id), offset);
    ++bytes_[offset];
    return true;
}

bool EntryLocks::holds(std::string_view id) const { return held_.find(id) != held_.end(); }

void EntryLocks::release(std::string_view id) {
    const auto found = held_.find(id);
    if (found == held_.end()) return;
    const std::uint64_t offset = found->second;
    held_.erase(found);
    if (held_.empty()) reported_.reset();
    if (--bytes_[offset] == 0) {
        bytes_.erase(offset);
        (void)lock_bytes(offset, offset, false);
    }
    if (held_.empty()) fd_.close();  // a holder of nothing keeps no descriptor open
}

void EntryLocks::release_all() {
    held_.clear();
    bytes_.clear();
    reported_.reset();
    fd_.close();  // closing the holder's only descriptor lets go of every byte
}

// Only a holder of nothing tells a take (the mutex it told of, else null): one that holds an entry holds the file's
// lock already, as told.
store::LockReport::Mutex EntryLocks::tell_taking(unsigned how) {
    if (!held_.empty()) return nullptr;
    const store::LockReport::Mutex mutex = store::LockReport::of_file(fd_.get(), store::LockReport::shared);
    store::LockReport::before_lock(mutex, how | store::LockReport::shared);
    return mutex;
}

void EntryLocks::tell_taken(store::LockReport::Mutex told, unsigned how, bool taken) {
    if (!told) return;
    store::LockReport::after_lock(told, how | store::LockReport::shared, taken);
    if (taken) reported_ = store::LockReport(told, how | store::LockReport::shared);
}

Result<EntryLocks> lock_entries(const std::filesystem::path& book_path, const std::vector<std::string>& ids,
                                std::string_view busy, std::chrono::milliseconds limit) {
    EntryLocks locks(book_path);
    if (auto taken = locks.take(ids, busy, limit); !taken) return taken.failure();
    return locks;
}

}  // namespace pellora::book
