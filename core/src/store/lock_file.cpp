#include "store/lock_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

// The signal that wakes a thread waiting in flock, so that it looks at the time; its handler does nothing.
int wake_signal() { return SIGRTMIN + 5; }
void on_wake(int) {}

// A wait for a lock that another holder has, as the kernel queues it, given up after `limit`. The flock runs on
// the waiting thread itself, woken every few milliseconds by a timer of its own (a signal without restart) to
// look at the time: a wait given up leaves nothing behind, no thread still blocked in flock and no descriptor
// that would take the lock later.
Result<LockFile> wait_for_lock(os::Fd fd, const std::filesystem::path& lock_path, std::string_view busy,
                               std::chrono::milliseconds limit) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction wake {};
        wake.sa_handler = on_wake;
        sigemptyset(&wake.sa_mask);
        wake.sa_flags = 0;  // no restart: the flock returns EINTR
        ::sigaction(wake_signal(), &wake, nullptr);
    });
    sigset_t wake_only;
    sigemptyset(&wake_only);
    sigaddset(&wake_only, wake_signal());
    sigset_t before;
    ::pthread_sigmask(SIG_UNBLOCK, &wake_only, &before);  // a pool thread may start with every signal blocked
    struct sigevent to_this_thread {};
    to_this_thread.sigev_notify = SIGEV_THREAD_ID;
    to_this_thread.sigev_signo = wake_signal();
    to_this_thread._sigev_un._tid = ::gettid();
    timer_t timer;
    if (::timer_create(CLOCK_MONOTONIC, &to_this_thread, &timer) != 0) {
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return cannot_lock(lock_path, error);
    }
    // Again and again: a wake that comes before the flock has begun waiting is followed by the next.
    const struct itimerspec every {
        {0, 20'000'000}, { 0, 20'000'000 }
    };
    ::timer_settime(timer, 0, &every, nullptr);
    const auto until = std::chrono::steady_clock::now() + limit;
    Result<LockFile> taken = fail(busy);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX) == 0) {
            taken = LockFile(std::move(fd), lock_path);
            break;
        }
        if (errno != EINTR) {
            taken = cannot_lock(lock_path, errno);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    ::timer_delete(timer);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return taken;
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
    // Free now, as it nearly always is: no thread is started.
    const int error = lock_descriptor(opened->get(), LOCK_EX | LOCK_NB);
    if (error == 0) return LockFile(std::move(*opened), lock_path);
    if (error != EWOULDBLOCK) return cannot_lock(lock_path, error);
    return wait_for_lock(std::move(*opened), lock_path, busy, limit);
}

Result<std::optional<LockFile>> try_lock(const std::filesystem::path& lock_path) {
    auto opened = open_lock(lock_path);
    if (!opened) return opened.failure();
    const int error = lock_descriptor(opened->get(), LOCK_EX | LOCK_NB);
    if (error == EWOULDBLOCK) return std::optional<LockFile>{};
    if (error != 0) return cannot_lock(lock_path, error);
    return std::optional<LockFile>(LockFile(std::move(*opened), lock_path));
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
