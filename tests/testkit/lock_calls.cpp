/*
 * Defines the flock that the test program's own calls reach, and passes each on to the kernel.
 * While a LockCalls object lives, successful exclusive takes of files whose path ends in its name
 * are counted, and a function can be run just before a chosen take. The watch is one for the whole
 * process, so a second LockCalls would reset the first one's name and count.
 */
#include "testkit/lock_calls.hpp"

#include "testkit/lock_tries.hpp"

#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace testkit {
namespace {

struct Watch {
    std::mutex mutex;
    bool on = false;
    std::string name;
    std::size_t taken = 0;
    std::size_t nth = 0;
    std::function<void()> meanwhile;
};

Watch& watch() {
    static Watch one;
    return one;
}

// The thread that runs a meanwhile: its own takes pass by uncounted.
thread_local bool playing_another = false;

bool names_the_watched(int fd, const std::string& name) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // The kernel's link for the descriptor gives the path of the open file. readlink() adds no
    // terminating zero, so the length it returns is what bounds the string.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0) return false;
    const std::string path(target, static_cast<std::size_t>(length));
    return path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
}

}  // namespace

LockCalls::LockCalls(std::string name) {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    w.on = true;
    w.name = std::move(name);
    w.taken = 0;
    w.nth = 0;
    w.meanwhile = nullptr;
}

LockCalls::~LockCalls() {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    w.on = false;
    w.meanwhile = nullptr;
}

void LockCalls::before_take(std::size_t nth, std::function<void()> meanwhile) {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    // Counted from now: with 3 takes done, nth 1 stores 4, which matches when the fourth is about
    // to be made.
    w.nth = w.taken + nth;
    w.meanwhile = std::move(meanwhile);
}

std::size_t LockCalls::taken() const {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    return w.taken;
}

}  // namespace testkit

// The test program's flock: the system call itself, with the watch above around exclusive takes.
extern "C" int flock(int fd, int operation) {
    using testkit::watch;
    testkit::Watch& w = watch();
    bool watched = false;
    if ((operation & LOCK_EX) && !testkit::playing_another) {
        std::function<void()> meanwhile;
        {
            // The mutex is held only for the decision, so the function can call taken() or
            // before_take() without a deadlock.
            std::lock_guard lock(w.mutex);
            watched = w.on && testkit::names_the_watched(fd, w.name);
            if (watched && w.meanwhile && w.taken + 1 == w.nth) meanwhile = std::move(w.meanwhile);
        }
        if (meanwhile) {
            // A thread of its own carries the flag that leaves its takes uncounted, and the join
            // makes it finish before the caller's take goes ahead.
            std::thread([&] {
                testkit::playing_another = true;
                meanwhile();
            }).join();
        }
    }
    // Calling flock by name here would come back to this function without end.
    const long result = ::syscall(SYS_flock, fd, operation);
    // Saved at once, since the steps below may change errno before the caller reads it.
    const int error = errno;
    // A refused non-blocking try does not count as a take.
    if (watched && result == 0) {
        std::lock_guard lock(w.mutex);
        ++w.taken;
    }
    if ((operation & LOCK_UN) == 0) testkit::note_lock_try(fd, result != 0 && error == EWOULDBLOCK);
    errno = error;
    return static_cast<int>(result);
}
