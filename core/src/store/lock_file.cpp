#include "store/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "os/error.hpp"
#include "store/file_kind.hpp"
#include "store/folders.hpp"

namespace pellora::store {

std::filesystem::path store_lock_path(const std::filesystem::path& store_file) {
    std::filesystem::path lock = store_file;
    lock += ".lock";
    return lock;
}

std::filesystem::path vault_lock_path(const std::filesystem::path& vault_file) {
    std::filesystem::path lock = vault_file;
    lock.replace_extension("json.lock");
    return lock;
}

namespace {

// The budgets of the command this thread is working for, the innermost first.
thread_local WaitBudget* budgets = nullptr;

}  // namespace

WaitBudget::WaitBudget(std::chrono::milliseconds bound) : left_(bound), outer_(budgets) { budgets = this; }

WaitBudget::~WaitBudget() { budgets = outer_; }

std::chrono::steady_clock::duration WaitBudget::allowed(std::chrono::steady_clock::duration limit) {
    for (const WaitBudget* budget = budgets; budget; budget = budget->outer_) limit = std::min(limit, budget->left_);
    return std::max(limit, std::chrono::steady_clock::duration::zero());
}

void WaitBudget::spend(std::chrono::steady_clock::duration waited) {
    for (WaitBudget* budget = budgets; budget; budget = budget->outer_) budget->left_ -= waited;
}

namespace {

Result<os::Fd> open_lock(const std::filesystem::path& lock_path) {
    // A fresh descriptor per lock: flock then excludes other descriptors of this very process too.
    os::Fd fd(open_lock_file(AT_FDCWD, lock_path.c_str(), LockOpen::create));
    if (!fd) return fail("cannot open " + lock_path.string() + ": " + os::error_text(errno));
    return fd;
}

// flock on the descriptor, again when a signal interrupts it: 0, or the error.
int lock_descriptor(int fd, int how) {
    while (::flock(fd, how) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

Failure cannot_lock(const std::filesystem::path& lock_path, int err) {
    return fail("cannot lock " + lock_path.string() + ": " + os::error_text(err));
}

// How long a waiter sleeps between two tries: short beside the wait's bound and beside a holder's write, long
// enough that a waiter costs nothing.
constexpr std::chrono::milliseconds between_tries{2};

// A wait for a lock that another holder has, given up after `limit`: a try that never blocks, again after a short
// sleep. A wait given up leaves nothing behind (no thread blocked in flock, no descriptor that would take the lock
// later), and nothing of the process is touched for it: no signal, no handler, no timer.
// Told to ThreadSanitizer as one wait for the lock, taken or given up (store/lock_report.hpp).
Result<LockFile> wait_for_lock(os::Fd fd, const std::filesystem::path& lock_path, std::string_view busy,
                               std::chrono::milliseconds limit) {
    const LockReport::Mutex mutex = LockReport::of_file(fd.get());
    LockReport::before_lock(mutex, LockReport::waited);
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + WaitBudget::allowed(limit);
    int error = 0;
    bool waited = false;
    for (;;) {
        error = lock_descriptor(fd.get(), LOCK_EX | LOCK_NB);
        if (error != EWOULDBLOCK) break;
        waited = true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(between_tries, until - now));
    }
    // Only a wait on another holder is spent from the command's one bound.
    if (waited) WaitBudget::spend(std::chrono::steady_clock::now() - started);
    LockReport::after_lock(mutex, LockReport::waited, error == 0);
    if (error == 0) return LockFile(std::move(fd), lock_path, LockReport(mutex, LockReport::waited));
    if (error != EWOULDBLOCK) return cannot_lock(lock_path, error);
    return fail(busy);
}

}  // namespace

int open_lock_file(int folder_fd, const char* name, LockOpen how, mode_t mode) {
    // A look first, so that nothing but a regular file (or nothing at all) is ever opened: opening a device
    // can act on it.
    struct stat seen {};
    if (::fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const int refused = regular_file_error(seen.st_mode)) {
            errno = refused;
            return -1;
        }
    } else if (errno != ENOENT || how == LockOpen::existing) {
        return -1;
    }
    // Opened without waiting and without following a link, since another file may take the name between
    // the look and the open; close-on-exec, so that a child started meanwhile does not keep the lock alive;
    // write-only when it is made, and never truncated: contents are kept.
    const int access = how == LockOpen::create ? (O_WRONLY | O_CREAT) : O_RDONLY;
    constexpr int safely = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(folder_fd, name, access | safely, mode);
    // A lock file that another user made where both may write (a program folder two users install into) is
    // commonly writable by its owner alone; flock asks for no more than a descriptor, so it is then opened for
    // reading. The refusal said is the first one's.
    if (fd < 0 && errno == EACCES && how == LockOpen::create) {
        fd = ::openat(folder_fd, name, O_RDONLY | safely);
        if (fd < 0) errno = EACCES;
    }
    if (fd < 0) return -1;
    const int refused = ::fstat(fd, &seen) != 0 ? errno : regular_file_error(seen.st_mode);
    if (refused != 0) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

Result<LockFile> take_lock(const std::filesystem::path& lock_path, std::string_view busy,
                           std::chrono::milliseconds limit) {
    auto opened = open_lock(lock_path);
    if (!opened) return opened.failure();
    return wait_for_lock(std::move(*opened), lock_path, busy, limit);
}

Result<std::optional<LockFile>> try_lock(const std::filesystem::path& lock_path) {
    auto opened = open_lock(lock_path);
    if (!opened) return opened.failure();
    const LockReport::Mutex mutex = LockReport::of_file(opened->get());
    LockReport::before_lock(mutex, LockReport::tried);
    const int error = lock_descriptor(opened->get(), LOCK_EX | LOCK_NB);
    LockReport::after_lock(mutex, LockReport::tried, error == 0);
    if (error == EWOULDBLOCK) return std::optional<LockFile>{};
    if (error != 0) return cannot_lock(lock_path, error);
    return std::optional<LockFile>(LockFile(std::move(*opened), lock_path, LockReport(mutex, LockReport::tried)));
}

Result<LockFile> lock_store_file(const std::filesystem::path& store_file, std::string_view busy) {
    std::filesystem::path lock_path = store_lock_path(store_file);
    if (auto made = create_folders(lock_path.parent_path()); !made) return made.failure();
    return take_lock(lock_path, busy);
}

Result<LockFile> lock_vault_file(const std::filesystem::path& vault_file, std::string_view busy) {
    return take_lock(vault_lock_path(vault_file), busy);
}

}  // namespace pellora::store
