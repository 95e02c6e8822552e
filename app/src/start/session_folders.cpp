#include "start/session_folders.hpp"

#include <stdio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "config/identity.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/folder.hpp"
#include "os/spawn.hpp"
#include "start/data_folder.hpp"
#include "start/remove_tree.hpp"
#include "store/lock_file.hpp"

namespace pellora::start {
namespace fs = std::filesystem;
namespace {

using os::Fd;

// "sessions" is opened without following a link, so that a link put in its place cannot steer a deletion
// outside the data folder.
Fd open_sessions(const fs::path& data_folder) {
    Fd data(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data) return Fd(-1);
    return Fd(::openat(data.get(), "sessions", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// What one try at a session folder came to. `unreadable`: the folder's details cannot be read (a name too long
// for the system, say), which no later try changes.
enum class Outcome { deleted, held, failed, gone, unreadable };

// What stands at a folder's session.lock, as seen without following a link.
enum class LockSeen { missing, file, other, unreadable };

LockSeen look_at_lock(int folder_fd) {
    struct stat st;
    if (::fstatat(folder_fd, session_lock_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? LockSeen::missing : LockSeen::unreadable;
    }
    return S_ISREG(st.st_mode) ? LockSeen::file : LockSeen::other;
}

// True while `name` in the open folder `parent_fd` is the open file `fd` itself (same device and inode).
bool is_at_name(int parent_fd, const char* name, int fd) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::fstatat(parent_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// True while the descriptor's file is the one at the folder's session.lock: a lock on a file that is no longer
// there protects nothing.
bool is_at_lock_name(int fd, int folder_fd) { return is_at_name(folder_fd, session_lock_name, fd); }

bool all_digits(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

enum class Cleared { done, busy, failed };

// Removes a named pipe, a link, a folder or anything else but a regular file from the folder's session.lock, so
// that a lock file can be made there. Sessions and sweeps both do this, each under the folder's own flock (a
// sweep's mark, which it holds already: `marked`) and after a fresh look under it: a look taken before another
// replacer made its lock file would otherwise remove that new, held file. The flock is never waited for here.
Cleared clear_odd_lock(int folder_fd, bool marked) {
    if (!marked && ::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Cleared::busy : Cleared::failed;
    }
    Cleared cleared = Cleared::done;
    if (look_at_lock(folder_fd) == LockSeen::other && remove_tree_at(folder_fd, session_lock_name) != 0) {
        cleared = Cleared::failed;
    }
    if (!marked) ::flock(folder_fd, LOCK_UN);
    return cleared;
}

// True while a sweep holds its mark on the open folder: a flock on the folder itself, which no live session holds
// (a session or a sweep replacing an odd lock file holds it for a moment only).
bool sweep_at_work(int folder_fd) {
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(folder_fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// What a sweep writes into a lock file once it holds it: a session's lock file is empty, so a held lock file that
// is not is held by a sweep. The folder's mark cannot tell that: a sweep holds it also while it merely tries a live
// session's lock, and that try can stall on a slow file system for as long as it likes.
constexpr char sweep_mark = 's';

// True when the open lock file, still the one at the folder's session.lock, carries a sweep's mark.
bool marked_by_a_sweep(int lock_fd, int folder_fd) {
    struct stat st;
    return ::fstat(lock_fd, &st) == 0 && st.st_size > 0 && is_at_lock_name(lock_fd, folder_fd);
}

// The name under which the folder that stood at sessions/<name> stands once it was moved aside (by a session of
// that process id, which does so when a sweep held it through its whole wait), found by the folder itself.
std::optional<std::string> moved_aside_name(int sessions_fd, const std::string& name, int folder_fd) {
    const std::string moved = name + ".swept";
    for (const std::string& entry : os::names_in(sessions_fd).names) {
        if (entry.starts_with(moved) && is_at_name(sessions_fd, entry.c_str(), folder_fd)) return entry;
    }
    return std::nullopt;
}

// Back from `aside` to `name`, never replacing anything there (on a file system without a rename that refuses to
// replace: only when a look finds nothing there).
void put_back(int sessions_fd, const std::string& aside, const std::string& name) {
    if (::renameat2(sessions_fd, aside.c_str(), sessions_fd, name.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) return;
    struct stat there;
    if (::fstatat(sessions_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    (void)::renameat(sessions_fd, aside.c_str(), sessions_fd, name.c_str());
}

// The last of a folder that no session holds: everything in it, then the folder, while it still stands at `name`
// and `go_on` allows. A file system that keeps an unlinked open file as a hidden one removes that file only once
// its closing is done, which it finishes on its own time after close() returned: the folder is tried again a
// bounded number of times (about a second at most), and what stays is left to the next start's sweep.
bool remove_what_is_left(int sessions_fd, const std::string& name, int folder_fd, const GoOn& go_on) {
    constexpr int tries = 100;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // A network file system keeps an unlinked open file under a name of its own that it refuses to remove
        // (EBUSY) until the file is closed: tried again as the hidden one is.
        const int emptied = empty_folder_but(folder_fd, {}, go_on);
        if (emptied != 0 && emptied != EBUSY) return false;
        if (go_on && !go_on()) return false;
        if (!is_at_name(sessions_fd, name.c_str(), folder_fd)) return false;
        if (::unlinkat(sessions_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The sweep's own hold on a folder's lock, taken without waiting: the lock file that is there, or one it makes
// (exclusively) where there is none or where something else stood. A lock taken first by a session, or a
// folder that keeps changing under the sweep, is left alone.
struct SweepLock {
    Outcome outcome;  // held or failed when the sweep has no lock
    std::optional<SessionLock> lock = std::nullopt;
};

SweepLock take_sweep_lock(int folder_fd, const std::function<void()>& after_look) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const LockSeen seen = look_at_lock(folder_fd);
        if (attempt == 0 && after_look) after_look();
        int fd = -1;
        switch (seen) {
            case LockSeen::unreadable: return {Outcome::failed};
            case LockSeen::other: {
                const Cleared cleared = clear_odd_lock(folder_fd, true);
                if (cleared == Cleared::busy) return {Outcome::held};
                if (cleared == Cleared::failed) return {Outcome::failed};
                continue;
            }
            case LockSeen::missing:
                fd = ::openat(folder_fd, session_lock_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
                if (fd < 0 && errno == EEXIST) continue;  // somebody made one meanwhile: look again
                break;
            case LockSeen::file:
                // Opened for writing, to carry the sweep's mark once held (made afresh if it went meanwhile).
                fd = store::open_lock_file(folder_fd, session_lock_name, store::LockOpen::create, 0600);
                if (fd < 0 && (errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == EISDIR)) continue;
                break;
        }
        if (fd < 0) return {Outcome::failed};
        Fd held(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return {errno == EWOULDBLOCK ? Outcome::held : Outcome::failed};
        if (is_at_lock_name(fd, folder_fd)) {
            // A file system that refuses the write leaves the lock unmarked: a session that waits its whole wait
            // for it is then told that another runs, which is all it can be told.
            (void)!::pwrite(fd, &sweep_mark, 1, 0);
            return {Outcome::deleted, SessionLock(std::move(held))};
        }
    }
    return {Outcome::held};
}

struct Taken {
    Outcome outcome;  // deleted when held (or when a file at the name went at once)
    std::optional<SweepHold> hold = std::nullopt;
};

// The sweep's hold on sessions/<name> (SweepHold::take); anything but a folder at the name is removed at once.
Taken take_hold(int sessions_fd, const std::string& name, const std::function<void()>& after_look) {
    struct stat st;
    if (::fstatat(sessions_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno == ENOENT ? Outcome::gone : Outcome::unreadable};
    }
    if (!S_ISDIR(st.st_mode)) {
        return {::unlinkat(sessions_fd, name.c_str(), 0) == 0 ? Outcome::deleted : Outcome::failed};
    }
    Fd folder(::openat(sessions_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return {errno == ENOENT ? Outcome::gone : Outcome::failed};
    // The sweep's mark, before its look at the lock: another sweep at work on the folder is left to it. A file
    // system that has no flock on a folder only leaves the sweep unmarked.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return {Outcome::held};
    SweepLock taken = take_sweep_lock(folder.get(), after_look);
    if (!taken.lock) return {taken.outcome};
    Fd sessions(::fcntl(sessions_fd, F_DUPFD_CLOEXEC, 0));
    if (!sessions) return {Outcome::failed};
    return {Outcome::deleted, SweepHold(std::move(sessions), std::move(folder), std::move(*taken.lock), name)};
}

// Deletes sessions/<name> unless a live process holds its lock; a link is removed as a link.
Outcome delete_unless_held(int sessions_fd, const std::string& name, const std::function<void()>& after_look) {
    Taken taken = take_hold(sessions_fd, name, after_look);
    if (!taken.hold) return taken.outcome;
    return taken.hold->remove() ? Outcome::deleted : Outcome::held;
}

// "…/1234/" names the folder "…/1234": the trailing separator would leave an empty last part.
fs::path without_trailing_separator(const fs::path& folder) {
    return !folder.has_filename() && folder.has_relative_path() ? folder.parent_path() : folder;
}

}  // namespace

fs::path webview_folder(const fs::path& data_folder, bool new_session, long pid) {
    if (new_session) return data_folder / "sessions" / std::to_string(pid);
    return data_folder / "webview";
}

std::optional<SweepHold> SweepHold::take(const fs::path& data_folder, const std::string& name) {
    Fd sessions = open_sessions(data_folder);
    if (!sessions) return std::nullopt;
    return take_hold(sessions.get(), name, {}).hold;
}

std::optional<std::string> move_aside(int sessions_fd, const std::string& name) {
    const std::string own = name + ".swept" + std::to_string(::getpid());
    // A name left by an earlier process of this id that was killed in the middle is passed over.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string aside = attempt == 0 ? own : own + "-" + std::to_string(attempt);
        if (::renameat2(sessions_fd, name.c_str(), sessions_fd, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        // Refused (no rename that refuses to replace on this file system, FUSE or some network ones, each with an
        // error of its own): the name is this process's own, so once a look finds nothing there a plain rename
        // replaces nothing (a folder that some other process of this id made there meanwhile is refused as not
        // empty, or was empty). A file system that moves no such folder at all refuses that too.
        struct stat there;
        if (::fstatat(sessions_fd, aside.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return std::nullopt;
        if (::renameat(sessions_fd, name.c_str(), sessions_fd, aside.c_str()) == 0) return aside;
        return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

bool SweepHold::lock_in_place() const { return lock_ && is_at_lock_name(lock_->fd(), folder_.get()); }

// Only a session's folder is moved, only while the sweep's lock is still the file at its session.lock (a session
// that waited its whole wait takes that file away), and only while it still stands at its name: another sweep may
// have moved it aside before this one had its lock, and the name is then another's. A session that waited its
// whole wait may have moved it aside itself: it is found under that name. A session that made a fresh folder at the
// name between the look and the move (this sweep stopped in between) has it moved: it is put back at once.
bool SweepHold::set_aside(const SweepWatch& watch) {
    if (aside_) return true;
    if (!all_digits(name_) || !lock_in_place()) return false;
    if (!is_at_name(sessions_.get(), name_.c_str(), folder_.get())) {
        aside_ = moved_aside_name(sessions_.get(), name_, folder_.get());
        return aside_.has_value();
    }
    if (watch) watch(SweepStep::moving);
    std::optional<std::string> moved = move_aside(sessions_.get(), name_);
    if (!moved) return false;
    if (!is_at_name(sessions_.get(), moved->c_str(), folder_.get())) {
        put_back(sessions_.get(), *moved, name_);
        aside_ = moved_aside_name(sessions_.get(), name_, folder_.get());
        return aside_.has_value();
    }
    aside_ = std::move(moved);
    return true;
}

bool SweepHold::remove(const SweepWatch& watch) {
    if (!lock_in_place()) return false;  // taken away by a session: the folder is that session's
    if (set_aside(watch)) return remove_aside(watch);
    if (!lock_in_place() || !is_at_name(sessions_.get(), name_.c_str(), folder_.get())) return false;
    return remove_in_place(watch);
}

// The folder stands under this sweep's own name, which no session uses or waits for. Everything but the lock file
// goes under the lock; then the sweep lets go of it, and the lock file goes with the folder: a file system that
// keeps an unlinked open file as a hidden one would otherwise keep the folder too.
bool SweepHold::remove_aside(const SweepWatch& watch) {
    int steps = 0;
    const GoOn go_on = [&] {
        if (watch && steps++ == 1) watch(SweepStep::removing);
        return true;
    };
    if (empty_folder_but(folder_.get(), session_lock_name, go_on) != 0) return false;
    lock_.reset();
    return remove_what_is_left(sessions_.get(), *aside_, folder_.get(), {});
}

// The folder stays at its name (not a session's name, or a file system that moves no such folder): no removal is
// made under a lock a session may wait for. The lock file goes while the sweep holds it, and the sweep lets go
// before it removes anything: a session of that process id makes a fresh lock file, holds it at once and empties
// the folder itself. The sweep goes on only while no lock file is back.
bool SweepHold::remove_in_place(const SweepWatch& watch) {
    if (::unlinkat(folder_.get(), session_lock_name, 0) != 0 && errno != ENOENT) return false;
    lock_.reset();
    int steps = 0;
    const GoOn no_session = [&] {
        if (watch && steps++ == 1) watch(SweepStep::removing);
        return look_at_lock(folder_.get()) == LockSeen::missing;
    };
    return remove_what_is_left(sessions_.get(), name_, folder_.get(), no_session);
}

SessionLockTry hold_session_lock(const fs::path& session_folder, const std::function<void()>& after_folder_made,
                                 std::chrono::milliseconds wait, const LockClock& clock) {
    using Clock = std::chrono::steady_clock;
    auto now = [&] { return clock.now ? clock.now() : Clock::now(); };
    auto pause = [&](std::chrono::milliseconds span) {
        if (clock.pause) {
            clock.pause(span);
        } else {
            std::this_thread::sleep_for(span);
        }
    };
    auto unusable = [](int error) { return SessionLockTry{std::nullopt, false, os::error_text(error)}; };
    const fs::path folder_path = without_trailing_separator(session_folder);
    const std::string name = folder_path.filename().native();
    const fs::path data_folder = folder_path.parent_path().parent_path();
    // Until its lock is held the folder is nobody's, and a sweep may take it: before the lock file is opened
    // (the open then finds no folder), or while the sweep holds the lock (which it does only to move the folder
    // aside, or to take its lock file away: the file this process then takes is no longer at the folder's name).
    // Either way the folder or its lock file is made again, so that a live session always holds its lock. A lock
    // held beyond the wait without a sweep's mark is another live process's: that process uses a folder of this
    // process id (a process of another pid namespace sharing the data folder). Each of those turns is a sweep's
    // single move; a folder that keeps being taken (many sweeps of many starts at once) is tried a bounded number
    // of times.
    constexpr int most_turns = 1000;
    bool held = false;  // by another process, at every try since held_since
    Clock::time_point held_since{};
    int marked_looks = 0;  // at the end of the wait, the looks in a row that found a sweep's mark
    int set_aside = 0;
    for (int turn = 0; turn < most_turns; ++turn) {
        // Made and opened as the sweeps see them: never through a link at "sessions" or at the folder's name. A
        // folder that cannot be made (a "sessions" that may not be written or searched, a read-only file system)
        // is the system's answer at once.
        std::error_code ignored;
        fs::create_directories(data_folder, ignored);  // the data folder is the start's choice, links and all
        Fd data(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!data) return unusable(errno);
        if (::mkdirat(data.get(), "sessions", 0700) != 0 && errno != EEXIST) return unusable(errno);
        Fd sessions(::openat(data.get(), "sessions", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sessions) return unusable(errno);
        if (::mkdirat(sessions.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return unusable(errno);
        if (after_folder_made) after_folder_made();
        Fd folder(::openat(sessions.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ENOENT) continue;
            // A link or a file in the place of the folder, which is this process's own: it goes, as a link.
            if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(sessions.get(), name.c_str(), 0) == 0) continue;
            return unusable(errno);
        }
        Fd lock(store::open_lock_file(folder.get(), session_lock_name, store::LockOpen::create, 0600));
        if (!lock && errno == ENOENT) continue;
        if (!lock && (errno == ELOOP || errno == EINVAL || errno == EISDIR)) {
            // A link, a named pipe, a folder or anything else at the name is no session's lock (the folder is this
            // process's own): it goes, and the lock file is made in its place. Busy: a sweep's mark, waited for
            // as its lock is.
            const Cleared cleared = clear_odd_lock(folder.get(), false);
            if (cleared == Cleared::failed) return unusable(errno);
            if (cleared == Cleared::done) continue;
        } else if (!lock) {
            return unusable(errno);
        } else if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            held = false;
            marked_looks = 0;
            if (!is_at_lock_name(lock.get(), folder.get()) || !is_at_name(sessions.get(), name.c_str(), folder.get()))
                continue;
            // A sweep's mark left by a sweep that was killed holding this file: a session's lock file is empty.
            struct stat st;
            if (::fstat(lock.get(), &st) != 0 || (st.st_size > 0 && ::ftruncate(lock.get(), 0) != 0)) {
                return unusable(errno);
            }
            // The folder is this process's from now on: nothing an earlier session of this process id left in it
            // (a process id is used again) reaches this one. What cannot be removed is moved aside with its folder,
            // under this lock, and left to the sweeps; the lock goes with it, and a fresh folder is made.
            const int emptied = empty_folder_but(folder.get(), session_lock_name);
            if (emptied == 0) return {SessionLock(std::move(lock)), false, {}};
            if (++set_aside > 3 || !move_aside(sessions.get(), name)) return unusable(emptied);
            continue;
        } else if (errno != EWOULDBLOCK) {
            return unusable(errno);
        }
        const Clock::time_point at = now();
        if (!std::exchange(held, true)) held_since = at;
        if (at - held_since < wait) {
            pause(std::chrono::milliseconds(10));
            --turn;  // a wait, counted by the clock, not a turn
            continue;
        }
        // At the end of the wait: another live process, unless the held lock file carries a sweep's mark at a few
        // looks in a row. Where no lock file stands yet (something else at its name, which the folder's mark
        // holder is clearing), no live session can hold one: the folder's mark is then the sweep's.
        const bool sweep_holds = lock ? marked_by_a_sweep(lock.get(), folder.get()) : sweep_at_work(folder.get());
        if (!sweep_holds) return {std::nullopt, true, {}};
        if (++marked_looks < 3) {
            pause(std::chrono::milliseconds(10));
            --turn;
            continue;
        }
        held = false;
        marked_looks = 0;
        // A sweep held the folder through the whole wait (stopped, or slowed by its file system): no live process
        // holds it. It is moved aside as the sweep would have moved it, and a fresh one made; where it cannot be
        // moved, its lock file is taken away from the sweep (which looks for its lock before every step and stops)
        // and made afresh.
        if (move_aside(sessions.get(), name)) continue;
        const int refused = errno;
        if (lock && is_at_lock_name(lock.get(), folder.get()) && ::unlinkat(folder.get(), session_lock_name, 0) == 0)
            continue;
        return unusable(refused);
    }
    return {std::nullopt, false, "it was taken away " + std::to_string(most_turns) + " times while its lock was made"};
}

std::string session_folder_taken_message(const fs::path& session_folder) {
    return std::string(config::product_name) + " cannot start this session: another running " + config::product_name +
           " holds its folder " + path_text(session_folder) + ".";
}

std::string session_folder_unusable_message(const fs::path& session_folder, const std::string& reason) {
    return std::string(config::product_name) + " cannot start this session: its folder " + path_text(session_folder) +
           " cannot be used (" + reason + ").";
}

void sweep_stale_sessions(const fs::path& data_folder, const fs::path& own_webview,
                          const std::function<void(const std::string&)>& after_look) {
    Fd sessions = open_sessions(data_folder);
    if (!sessions) return;
    for (const std::string& name : os::names_in(sessions.get()).names) {
        struct stat st;
        if (::fstatat(sessions.get(), name.c_str(), &st, 0) != 0) continue;  // follows a link, as a look would
        if (!S_ISDIR(st.st_mode)) continue;
        if (data_folder / "sessions" / name == own_webview) continue;
        std::function<void()> seam;
        if (after_look) seam = [&] { after_look(name); };
        (void)delete_unless_held(sessions.get(), name, seam);
    }
}

bool is_session_folder(const fs::path& data_folder, const fs::path& given) {
    const fs::path folder = without_trailing_separator(given);
    const fs::path sessions = data_folder / "sessions";
    auto part = folder.begin();
    for (const fs::path& expected : sessions) {
        if (part == folder.end() || *part != expected) return false;
        ++part;
    }
    if (part == folder.end()) return false;
    const std::string name = part->native();
    return ++part == folder.end() && all_digits(name);
}

void sweep_session_folder(const fs::path& data_folder, const fs::path& folder, SweepPace pace) {
    if (!is_session_folder(data_folder, folder)) return;
    const std::string name = without_trailing_separator(folder).filename().native();
    // The tries and their waits add up to the sweeper's whole time, and it ends then whatever each try cost.
    const auto give_up = std::chrono::steady_clock::now() + pace.tries * pace.wait;
    for (int attempt = 0; attempt < pace.tries; ++attempt) {
        Fd sessions = open_sessions(data_folder);
        if (!sessions) return;  // no "sessions", or a link in its place: nothing to delete
        const Outcome outcome = delete_unless_held(sessions.get(), name, {});
        if (outcome == Outcome::deleted || outcome == Outcome::gone || outcome == Outcome::unreadable) return;
        const auto left = give_up - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pace.wait, left));
    }
}

void start_sweeper(const fs::path& executable, const fs::path& folder) {
    (void)os::spawn_detached(executable, {"--sweep-session", folder.string()}, std::nullopt);
}

}  // namespace pellora::start
