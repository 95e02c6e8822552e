#pragma once
// The lock files told to ThreadSanitizer as locks, in the build made with it (PELLORA_TSAN_LOCKS); in every other
// build each call below is empty and inlined away.
//
// A lock file is a lock the sanitizer cannot see: flock and fcntl are system calls it lets through. Told of them, it
// knows the order in which each thread takes them, the lock files and the program's mutexes together, and reports a
// lock-order inversion (two locks taken in both orders, by any two threads, at any time of the run) as it does for
// two mutexes: a circle that would end in a wait between two launchers, or two threads of one, is found by a test
// that never meets the wait itself. A lock taken and let go also orders, for it, what the holders did in memory.
//
//   const auto mutex = store::LockReport::of_file(fd.get());   // after the open
//   store::LockReport::before_lock(mutex, store::LockReport::waited);
//   … flock, tried again until taken or refused …
//   store::LockReport::after_lock(mutex, store::LockReport::waited, taken);
//   store::LockReport held(mutex, store::LockReport::waited);   // if taken: let go, as told, when it goes
//
// One file is one lock however it is opened: the mutex of a lock file is an address kept for the life of the
// process for its device, inode and birth time (two descriptors of addressbook.json.lock are one lock; a lock
// file made again in a folder made again, where the inode may come back, is another).
#include <utility>

#if defined(PELLORA_TSAN_LOCKS)
#include <sanitizer/tsan_interface.h>
#endif

namespace pellora::store {

class LockReport {
public:
    using Mutex = void*;  // what stands for the lock file; null in a build without the sanitizer

    // How the lock is taken: waited for (a wait may end in a refusal, told as a failed take) or tried once; whole
    // (no other holder at the same time) or shared (holders of other parts of the file at once: the entries' bytes).
    enum How : unsigned { waited = 0, tried = 1, shared = 2 };

    // The mutex of the lock file open at `fd`, taken as `how` says (shared: read-reentrant); null when it cannot be
    // looked at, or without the sanitizer.
    static Mutex of_file(int fd, unsigned how = waited);

#if defined(PELLORA_TSAN_LOCKS)
    static void before_lock(Mutex mutex, unsigned how) {
        if (mutex) __tsan_mutex_pre_lock(mutex, flags(how));
    }
    static void after_lock(Mutex mutex, unsigned how, bool taken) {
        if (mutex) __tsan_mutex_post_lock(mutex, flags(how) | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
    }
    static void let_go(Mutex mutex, unsigned how) {
        if (!mutex) return;
        const unsigned read = (how & shared) ? __tsan_mutex_read_lock : 0;
        __tsan_mutex_pre_unlock(mutex, read);
        __tsan_mutex_post_unlock(mutex, read);
    }
#else
    static void before_lock(Mutex, unsigned) {}
    static void after_lock(Mutex, unsigned, bool) {}
    static void let_go(Mutex, unsigned) {}
#endif

    // A lock taken, told as let go when this goes (before the descriptor that holds it is closed, when declared
    // after it).
    LockReport() = default;
    LockReport(Mutex mutex, unsigned how) : mutex_(mutex), how_(how & shared) {}
    ~LockReport() { reset(); }
    LockReport(LockReport&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)), how_(other.how_) {}
    LockReport& operator=(LockReport&& other) noexcept {
        if (this != &other) {
            reset();
            mutex_ = std::exchange(other.mutex_, nullptr);
            how_ = other.how_;
        }
        return *this;
    }
    LockReport(const LockReport&) = delete;
    LockReport& operator=(const LockReport&) = delete;

    // Told as let go now (once).
    void reset() { let_go(std::exchange(mutex_, nullptr), how_); }

private:
#if defined(PELLORA_TSAN_LOCKS)
    static unsigned flags(unsigned how) {
        if (how & shared) return (how & tried) ? __tsan_mutex_try_read_lock : __tsan_mutex_read_lock;
        return (how & tried) ? __tsan_mutex_try_lock : 0;
    }
#endif

    Mutex mutex_ = nullptr;
    unsigned how_ = 0;
};

}  // namespace pellora::store
