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
// that a lock file can be made there. Sessions and sweeps both do this, each under the folder's own flock and
// after a fresh look under it: a look taken before another replacer made its lock file would otherwise remove
// that new, held file. A flock held by another replacer is never waited for (it is held for a moment).
Cleared clear_odd_lock(int folder_fd) {
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Cleared::busy : Cleared::failed;
    Cleared cleared = Cleared::done;
    if (look_at_lock(folder_fd) == LockSeen::other && remove_tree_at(folder_fd, session_lock_name) != 0) {
        cleared = Cleared::failed;
    }
    ::flock(folder_fd, LOCK_UN);
    return cleared;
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
                const Cleared cleared = clear_odd_lock(folder_fd);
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
                fd = store::open_lock_file(folder_fd, session_lock_name, store::LockOpen::existing);
                if (fd < 0 && (errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == EISDIR)) continue;
                break;
        }
        if (fd < 0) return {Outcome::failed};
        Fd held(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return {errno == EWOULDBLOCK ? Outcome::held : Outcome::failed};
        if (is_at_lock_name(fd, folder_fd)) return {Outcome::deleted, SessionLock(std::move(held))};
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
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // No rename that refuses to replace on this file system (FUSE, some network ones): the name is this
        // process's own, so once a look finds nothing there a plain rename replaces nothing (a folder that some
        // other process of this id made there meanwhile is refused as not empty, or was empty).
        struct stat there;
        if (::fstatat(sessions_fd, aside.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return std::nullopt;
        if (::renameat(sessions_fd, name.c_str(), sessions_fd, aside.c_str()) == 0) return aside;
        return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

// Only a session's folder is moved, and only while it still stands at its name: another sweep may have moved it
// aside before this one had its lock, and the name is then another's.
bool SweepHold::set_aside() {
    if (aside_) return true;
    if (!all_digits(name_) || !is_at_name(sessions_.get(), name_.c_str(), folder_.get())) return false;
    aside_ = move_aside(sessions_.get(), name_);
    return aside_.has_value();
}

// The sweep holds the folder's lock from before the first removal to the end. A session's folder is first moved
// aside, so that a session of that process id makes a fresh folder at once rather than wait for the removal; then
// everything else goes, then the lock file, then the folder. Where the folder could not be moved (a file system
// that renames no folder), it is removed in place, and a session that made its lock file again meanwhile keeps it
// (the folder is not empty then). A session that opened the lock file while the sweep held it notices that the
// file it then holds is no longer the one at its folder's name, and makes the folder again.
bool SweepHold::remove() {
    if (!set_aside() && !is_at_name(sessions_.get(), name_.c_str(), folder_.get())) return false;
    const std::string removing = aside_.value_or(name_);
    // A session that opened the folder before it was moved may still make its lock file in it: emptied again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (empty_folder_but(folder_.get(), session_lock_name) != 0) return false;
        if (::unlinkat(folder_.get(), session_lock_name, 0) != 0 && errno != ENOENT) return false;
        if (::unlinkat(sessions_.get(), removing.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        if ((errno != ENOTEMPTY && errno != EEXIST) || !aside_) return false;
    }
    return false;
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
    // aside: the file this process then takes is no longer at the folder's name). Either way the folder is made
    // again, so that a live session always holds its lock. A lock held beyond the wait is another live process's:
    // that process uses a folder of this process id (a process of another pid namespace sharing the data folder).
    // Each of those turns is a sweep's single move; a folder that keeps being taken (many sweeps of many starts at
    // once) is tried a bounded number of times.
    constexpr int most_turns = 1000;
    bool held = false;  // by another process, at every try since held_since
    Clock::time_point held_since{};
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
        // A link, a named pipe, a folder or anything else at the name is no session's lock (the folder is this
        // process's own): it goes, and the lock file is made in its place.
        if (!lock && (errno == ELOOP || errno == EINVAL || errno == EISDIR)) {
            const Cleared cleared = clear_odd_lock(folder.get());
            if (cleared == Cleared::failed) return unusable(errno);
            if (cleared == Cleared::busy) pause(std::chrono::milliseconds(5));
            continue;
        }
        if (!lock) return unusable(errno);
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return unusable(errno);
            const Clock::time_point at = now();
            if (!std::exchange(held, true)) held_since = at;
            if (at - held_since >= wait) return {std::nullopt, true, {}};
            pause(std::chrono::milliseconds(10));
            --turn;  // a wait, counted by the clock, not a turn
            continue;
        }
        held = false;
        if (!is_at_lock_name(lock.get(), folder.get()) || !is_at_name(sessions.get(), name.c_str(), folder.get()))
            continue;
        // The folder is this process's from now on: nothing an earlier session of this process id left in it
        // (a process id is used again) reaches this one. What cannot be removed is moved aside with its folder,
        // under this lock, and left to the sweeps; the lock goes with it, and a fresh folder is made.
        const int emptied = empty_folder_but(folder.get(), session_lock_name);
        if (emptied == 0) return {SessionLock(std::move(lock)), false, {}};
        if (++set_aside > 3 || !move_aside(sessions.get(), name)) return unusable(emptied);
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
