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
// that a lock file can be made there. Sessions and sweeps both do this, each under the folder's own flock and after
// a fresh look under it: a look taken before another clearer made its lock file would otherwise remove that new,
// held file. The flock is never waited for here (busy: somebody else is clearing). `clearing` runs between the look
// and the removal.
Cleared clear_odd_lock(int folder_fd, const std::function<void()>& clearing = {}) {
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Cleared::busy : Cleared::failed;
    Cleared cleared = Cleared::done;
    if (look_at_lock(folder_fd) == LockSeen::other) {
        if (clearing) clearing();
        if (remove_tree_at(folder_fd, session_lock_name) != 0) cleared = Cleared::failed;
    }
    ::flock(folder_fd, LOCK_UN);
    return cleared;
}

// True while somebody holds the folder's own flock: only a clearer of an odd session.lock holds it, for a moment.
bool clearer_at_work(int folder_fd) {
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(folder_fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// What a sweep writes into a lock file once it holds it: a session's lock file is empty, so a held lock file that
// is not is held by a sweep.
constexpr char sweep_mark = 's';

// True when the open lock file, still the one at the folder's session.lock, carries a sweep's mark.
bool marked_by_a_sweep(int lock_fd, int folder_fd) {
    struct stat st;
    return ::fstat(lock_fd, &st) == 0 && st.st_size > 0 && is_at_lock_name(lock_fd, folder_fd);
}

// True while the open lock file, still the one at the folder's session.lock and carrying a sweep's mark, is held by
// somebody. Looked at under the sessions' turn, that somebody is a sweep: a session takes its lock and clears a mark
// left there only under the turn.
bool still_held_by_a_sweep(int lock_fd, int folder_fd) {
    if (!marked_by_a_sweep(lock_fd, folder_fd)) return false;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(lock_fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// The turn of the sessions at "sessions": a flock on that folder itself, which every session holds while it makes
// the folder at its name, opens its lock file and tries its lock, and while it looks that the folder at its name is
// still the one it judged and moves it aside. Two processes may start with one process id (launchers in pid
// namespaces of their own sharing one data folder): a rename goes by name, and only under the turn is the folder at
// the name the one the look found when the rename lands. It is held for those few calls only, never across a wait,
// and a sweep never takes it: a sweep makes nothing and moves nothing, and a sweeper stopped holding it would hold up
// every start.
class SessionsTurn {
public:
    SessionsTurn() = default;
    SessionsTurn(const SessionsTurn&) = delete;
    SessionsTurn& operator=(const SessionsTurn&) = delete;
    ~SessionsTurn() { let_go(); }

    // Tries the turn once: true when held, or when this file system keeps no lock on a folder (some network ones
    // refuse one), where no session can hold it and the steps go on without it; false while another session has it.
    bool try_take(int sessions_fd) {
        while (::flock(sessions_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return false;
            return true;
        }
        fd_ = sessions_fd;
        return true;
    }
    void let_go() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Moves sessions/<name> (in the open folder `sessions_fd`) to a name of this process's own that no session uses,
// never replacing anything there, also on a file system that has no rename that refuses to replace (whatever its
// refusal, it is then tried by a look and a plain rename). Only a session moves a folder, only the folder at its own
// name, and only under the sessions' turn, after a look that the folder there is the one it judged: nothing makes a
// folder at a session's name or at a name set aside, or moves one, but a session under that turn, so neither name
// changes between that look and the rename (a sweep may only remove the empty folder meanwhile). Gives the new
// name, or nothing (errno set) when the folder stays.
std::optional<std::string> move_aside(int sessions_fd, const std::string& name) {
    const std::string own = name + ".swept" + std::to_string(::getpid());
    // A name left by an earlier process of this id that was killed in the middle is passed over.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string aside = attempt == 0 ? own : own + "-" + std::to_string(attempt);
        if (::renameat2(sessions_fd, name.c_str(), sessions_fd, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST || errno == ENOENT) {
            if (errno == ENOENT) return std::nullopt;
            continue;
        }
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

// The name under which the open folder that stood at sessions/<name> stands now: that name, or the name a session
// of that process id moved it to.
std::optional<std::string> current_name(int sessions_fd, const std::string& name, int folder_fd) {
    if (is_at_name(sessions_fd, name.c_str(), folder_fd)) return name;
    if (!all_digits(name)) return std::nullopt;
    const std::string moved = name + ".swept";
    for (const std::string& entry : os::names_in(sessions_fd).names) {
        if (entry.starts_with(moved) && is_at_name(sessions_fd, entry.c_str(), folder_fd)) return entry;
    }
    return std::nullopt;
}

// The empty folder goes, by its name. Only an empty folder gives way to that, and a session's folder holds its lock
// file from the moment the session could hold it: a removal that lands late finds a session's folder not empty and
// leaves it. A file system that keeps an unlinked open file as a hidden one removes that file only once its closing
// is done, which it finishes on its own time after close() returned: the folder is tried again a bounded number of
// times (about a second at most), while no lock file is back in it, and what stays is left to the next start's sweep.
bool remove_empty_folder(int sessions_fd, const std::string& name, int folder_fd) {
    constexpr int tries = 100;
    for (int attempt = 0; attempt < tries; ++attempt) {
        const std::optional<std::string> now = current_name(sessions_fd, name, folder_fd);
        if (!now) return false;
        if (::unlinkat(sessions_fd, now->c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
        if (look_at_lock(folder_fd) != LockSeen::missing) return false;  // a session's now
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The sweep's own hold on a folder's lock, taken without waiting: the lock file that is there, or one it makes
// (exclusively) where there is none or where something else stood, and its mark written. A lock taken first by a
// session, or a folder that keeps changing under the sweep, is left alone.
struct SweepLock {
    Outcome outcome;  // held or failed when the sweep has no lock
    std::optional<SessionLock> lock = std::nullopt;
};

SweepLock take_sweep_lock(int folder_fd, const std::function<void(SweepStep)>& step) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const LockSeen seen = look_at_lock(folder_fd);
        if (attempt == 0 && step) step(SweepStep::looked);
        int fd = -1;
        switch (seen) {
            case LockSeen::unreadable: return {Outcome::failed};
            case LockSeen::other: {
                const Cleared cleared = clear_odd_lock(folder_fd, [&] {
                    if (step) step(SweepStep::clearing);
                });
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

// Deletes sessions/<name> unless a live process holds its lock; a link or a file at the name is removed as itself
// (no session runs in one: its unlinking cannot remove a folder).
Outcome delete_unless_held(int sessions_fd, const std::string& name, const SweepWatch& watch) {
    struct stat st;
    if (::fstatat(sessions_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Outcome::gone : Outcome::unreadable;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(sessions_fd, name.c_str(), 0) == 0 ? Outcome::deleted : Outcome::failed;
    }
    Fd folder(::openat(sessions_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return errno == ENOENT ? Outcome::gone : Outcome::failed;
    const auto step = [&](SweepStep at) {
        if (watch) watch(name, at);
    };
    SweepLock taken = take_sweep_lock(folder.get(), step);
    if (!taken.lock) return taken.outcome;
    step(SweepStep::held);
    // Under the lock, through the folder's own descriptor: whatever name the folder has by now (a session that
    // waited its whole wait for this sweep moved it aside), this is the folder the sweep holds.
    int removed = 0;
    const GoOn go_on = [&] {
        if (removed++ == 1) step(SweepStep::removing);
        return true;
    };
    if (empty_folder_but(folder.get(), session_lock_name, go_on) != 0) return Outcome::failed;
    step(SweepStep::unlocking);
    // The lock file this sweep holds: nobody but its holder removes a lock file, so the name is still that file.
    if (::unlinkat(folder.get(), session_lock_name, 0) != 0) return Outcome::failed;
    step(SweepStep::unlocked);
    taken.lock.reset();
    step(SweepStep::let_go);
    return remove_empty_folder(sessions_fd, name, folder.get()) ? Outcome::deleted : Outcome::held;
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

SessionLockTry hold_session_lock(const fs::path& session_folder, const SessionWatch& watch,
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
    auto step = [&](SessionStep at) {
        if (watch) watch(at);
    };
    auto unusable = [](int error) { return SessionLockTry{std::nullopt, false, os::error_text(error)}; };
    const fs::path folder_path = without_trailing_separator(session_folder);
    const std::string name = folder_path.filename().native();
    const fs::path data_folder = folder_path.parent_path().parent_path();
    // The sessions' turn, tried again while another session has it, as long as a lock file's lock is: a session holds
    // it for a few calls, so only one stopped there keeps it longer, and this session is then refused.
    auto turn_kept = [&] {
        return SessionLockTry{std::nullopt, false,
                              "another process kept " + path_text(folder_path.parent_path()) + " busy for " +
                                  std::to_string(store::lock_wait_limit.count() / 1000) + " s"};
    };
    auto take_turn = [&](SessionsTurn& turn, int sessions_fd) {
        const Clock::time_point until = now() + store::lock_wait_limit;
        while (!turn.try_take(sessions_fd)) {
            if (now() >= until) return false;
            pause(std::chrono::milliseconds(10));
        }
        return true;
    };
    // What moving the folder it judged came to: moved, gone from its name (removed by a sweep, or moved and a fresh
    // one made there by another process of this id), refused by the file system (errno), or no turn.
    enum class Moved { moved, not_there, refused, no_turn };
    int move_refusal = 0;
    // `judged_lock_fd`: the lock file judged a sweep's, which must still be that sweep's under the turn (-1: the
    // folder is this session's own, or no lock file stood there). A sweep that let go since its judgment may have
    // left the folder at its name, where another session of this process id has taken it meanwhile.
    auto move_judged_aside = [&](int sessions_fd, int folder_fd, int judged_lock_fd) {
        SessionsTurn turn;
        if (!take_turn(turn, sessions_fd)) return Moved::no_turn;
        if (!is_at_name(sessions_fd, name.c_str(), folder_fd)) return Moved::not_there;
        if (judged_lock_fd >= 0 && !still_held_by_a_sweep(judged_lock_fd, folder_fd)) return Moved::not_there;
        step(SessionStep::moving_aside);
        if (move_aside(sessions_fd, name)) return Moved::moved;
        move_refusal = errno;
        return move_refusal == ENOENT ? Moved::not_there : Moved::refused;
    };
    // Until its lock is held the folder is nobody's, and a sweep may take it: before the lock file is made (the
    // sweep then removes the empty folder), or by holding the lock first (the sweep then removes the lock file and
    // the folder, and the file this process comes to hold is no longer at the folder's name). Either way the folder
    // or its lock file is made again, so that a live session always holds its lock. A lock held beyond the wait
    // without a sweep's mark is another live process's: that process uses a folder of this process id (a process of
    // another pid namespace sharing the data folder). Each of those turns is a sweep's single move; a folder that
    // keeps being taken (many sweeps of many starts at once) is tried a bounded number of times.
    constexpr int most_turns = 1000;
    bool held = false;  // by another process, at every try since held_since
    Clock::time_point held_since{};
    int marked_looks = 0;  // at the end of the wait, the looks in a row that found a sweep's mark
    int refused_move = 0;  // why the folder a sweep holds could not be moved aside, once that was tried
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
        SessionsTurn sessions_turn;
        if (!take_turn(sessions_turn, sessions.get())) return turn_kept();
        if (::mkdirat(sessions.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return unusable(errno);
        step(SessionStep::folder_made);
        Fd folder(::openat(sessions.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ENOENT) continue;
            // A link or a file in the place of the folder, which is this process's own: it goes, as a link.
            if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(sessions.get(), name.c_str(), 0) == 0) continue;
            return unusable(errno);
        }
        Fd lock(store::open_lock_file(folder.get(), session_lock_name, store::LockOpen::create, 0600));
        if (lock) step(SessionStep::lock_opened);
        const bool locked = lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
        const int error = errno;
        // A lock just taken is looked at, and a sweep's mark left in it by a sweep killed holding it cleared, under
        // the turn: a session that judged a sweep's hold looks again under the turn before it moves the folder, and
        // must never find this session's lock marked.
        bool at_its_name = false;
        int mark_error = 0;
        if (locked) {
            at_its_name =
                is_at_lock_name(lock.get(), folder.get()) && is_at_name(sessions.get(), name.c_str(), folder.get());
            if (at_its_name) step(SessionStep::lock_checked);
            struct stat st;
            if (at_its_name && (::fstat(lock.get(), &st) != 0 || (st.st_size > 0 && ::ftruncate(lock.get(), 0) != 0))) {
                mark_error = errno;
            }
        }
        sessions_turn.let_go();  // what follows removes, waits or moves: never under the turn
        if (!lock && error == ENOENT) continue;
        if (!lock && (error == ELOOP || error == EINVAL || error == EISDIR)) {
            // A link, a named pipe, a folder or anything else at the name is no session's lock (the folder is this
            // process's own): it goes, and the lock file is made in its place. Busy: another clearer at work,
            // waited for as a lock is.
            const Cleared cleared = clear_odd_lock(folder.get());
            if (cleared == Cleared::failed) return unusable(errno);
            if (cleared == Cleared::done) continue;
        } else if (!lock) {
            return unusable(error);
        } else if (locked) {
            held = false;
            marked_looks = 0;
            if (!at_its_name) continue;
            if (mark_error != 0) return unusable(mark_error);
            // The folder is this process's from now on: nothing an earlier session of this process id left in it
            // (a process id is used again) reaches this one. What cannot be removed is moved aside with its folder,
            // under this lock, and left to the sweeps; the lock goes with it, and a fresh folder is made.
            const int emptied = empty_folder_but(folder.get(), session_lock_name);
            if (emptied == 0) return {SessionLock(std::move(lock)), false, {}};
            if (++set_aside > 3) return unusable(emptied);
            const Moved moved = move_judged_aside(sessions.get(), folder.get(), -1);
            if (moved == Moved::no_turn) return turn_kept();
            if (moved == Moved::refused) return unusable(emptied);
            continue;
        } else if (error != EWOULDBLOCK) {
            return unusable(error);
        } else if (!is_at_lock_name(lock.get(), folder.get())) {
            // A sweep's lock file, which it removed before letting go: a fresh one is made at once.
            held = false;
            continue;
        }
        const Clock::time_point at = now();
        if (!std::exchange(held, true)) {
            held_since = at;
            marked_looks = 0;
            refused_move = 0;
        }
        const auto waited = at - held_since;
        if (waited < wait || (refused_move != 0 && waited < wait + sweep_in_place_wait)) {
            pause(std::chrono::milliseconds(10));
            --turn;  // a wait, counted by the clock, not a turn
            continue;
        }
        if (refused_move != 0) return unusable(refused_move);
        // At the end of the wait: another live process, unless the held lock file carries a sweep's mark at a few
        // looks in a row. Where no lock file stands yet (something else at its name, which the holder of the
        // folder's flock is clearing), no live session can hold one: the flock is then a sweep's (or a starting
        // session's) at a single removal.
        const bool sweep_holds = lock ? marked_by_a_sweep(lock.get(), folder.get()) : clearer_at_work(folder.get());
        if (!sweep_holds) return {std::nullopt, true, {}};
        if (++marked_looks < 3) {
            pause(std::chrono::milliseconds(10));
            --turn;
            continue;
        }
        // A sweep held the folder through the whole wait (stopped, or slowed by its file system): no live process
        // holds it. The folder is moved aside, if it is still the one at this process's name (another process of
        // this id, in another pid namespace, may have moved it first and made a fresh one there, which is then that
        // process's to hold): the sweep finishes its work on it there, and a fresh one is made. Where it cannot be
        // moved, the sweep, which holds the lock only while it removes the folder, is waited for.
        held = false;
        step(SessionStep::sweep_judged);
        const Moved moved = move_judged_aside(sessions.get(), folder.get(), lock ? lock.get() : -1);
        if (moved == Moved::no_turn) return turn_kept();
        if (moved != Moved::refused) continue;
        refused_move = move_refusal;
        held = true;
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

void sweep_stale_sessions(const fs::path& data_folder, const fs::path& own_webview, const SweepWatch& watch) {
    Fd sessions = open_sessions(data_folder);
    if (!sessions) return;
    for (const std::string& name : os::names_in(sessions.get()).names) {
        struct stat st;
        if (::fstatat(sessions.get(), name.c_str(), &st, 0) != 0) continue;  // follows a link, as a look would
        if (!S_ISDIR(st.st_mode)) continue;
        if (data_folder / "sessions" / name == own_webview) continue;
        (void)delete_unless_held(sessions.get(), name, watch);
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

void sweep_session_folder(const fs::path& data_folder, const fs::path& folder, SweepPace pace,
                          const SweepWatch& watch) {
    if (!is_session_folder(data_folder, folder)) return;
    const std::string name = without_trailing_separator(folder).filename().native();
    // The tries and their waits add up to the sweeper's whole time, and it ends then whatever each try cost.
    const auto give_up = std::chrono::steady_clock::now() + pace.tries * pace.wait;
    for (int attempt = 0; attempt < pace.tries; ++attempt) {
        Fd sessions = open_sessions(data_folder);
        if (!sessions) return;  // no "sessions", or a link in its place: nothing to delete
        const Outcome outcome = delete_unless_held(sessions.get(), name, watch);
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
