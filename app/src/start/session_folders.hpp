#pragma once
// The web-view data folders of the processes sharing one data folder, and their removal.
//
// The launcher's web view keeps its data in "webview"; each session process in "sessions/<its pid>". A
// session process holds a lock on the file "session.lock" inside its folder for its whole life (flock on a
// close-on-exec descriptor, so children do not inherit it). A session folder is deleted only while the
// deleter itself holds that lock (making the lock file when there is none): on Linux a running web view does
// not stop the deletion of its files, so the lock is what keeps a live session's folder in place.
//
// A sweep marks the folder it works on with a flock on the folder itself, taken before it looks at the lock and
// held to its end, so that two sweeps never work on one folder; once it holds the lock it also writes a mark into
// the lock file, which a session's own lock file never carries (a session empties a marked file it comes to hold,
// left by a sweep that was killed). Only that second mark tells a session that the lock it waits for is a sweep's:
// a sweep holds the folder's mark also while it merely tries a live session's lock. It moves the folder aside at once
// under the lock, before it removes anything, and lets go of the lock before the last of the folder goes (a file system
// that keeps an unlinked open file as a hidden one would otherwise keep the folder). Where the folder cannot be moved,
// the sweep takes its lock file away and lets go before it removes anything in place, and stops as soon as a session
// makes a lock file there again. A session that waits its whole wait for a lock that a sweep holds (a sweep
// stopped, or slowed by its file system) is thus never told that another session runs: it moves the folder aside
// itself, or takes the lock file away from the sweep, and makes a fresh folder or lock of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "os/fd.hpp"

namespace pellora::start {

inline constexpr const char* session_lock_name = "session.lock";

std::filesystem::path webview_folder(const std::filesystem::path& data_folder, bool new_session, long pid);

// The lock of a session process on its own folder, held until the object goes (normally at process end).
class SessionLock {
public:
    explicit SessionLock(os::Fd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }

private:
    os::Fd fd_;
};

// How long a session waits for its folder's lock while another process holds it: a live session holds it for
// its whole life, a sweep only for the moment before it moves the folder aside (a sweep held longer, by a stop or
// a slow file system, is told from a live session by the mark in its lock file, and the session then goes on without
// it).
inline constexpr std::chrono::milliseconds session_lock_wait{2000};

struct SessionLockTry {
    std::optional<SessionLock> lock;  // nothing when it could not be made or taken
    bool held_elsewhere = false;      // another live process held it through the whole wait
    std::string failure;              // else why there is no lock
};

// The time by which a session's wait for its lock goes: the system's steady clock and sleep when empty (tests
// give a clock that they move themselves).
struct LockClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;
};

// Makes the session folder ("sessions" in its data folder, and the folder in it, never through a link) and takes
// its lock, making the folder again when a sweep removed it or moved it aside meanwhile, and putting a lock file
// in place of anything else at session.lock. Another live process holding the lock through the whole `wait` is
// told in held_elsewhere; a sweep holding it that long is no live process: the folder is moved aside (or, where it
// cannot be moved, its lock file taken from the sweep) and a fresh one made. Once the lock is held, the folder is
// emptied of everything an earlier session of the same process id left; a folder that cannot be emptied is moved
// aside (for the sweeps) and a fresh one made. Without a lock the session does not run; a folder that cannot be
// made or locked gives the system's reason at once. `after_folder_made` runs between the folder's making and the
// lock file's open (tests use it to play a sweep).
SessionLockTry hold_session_lock(const std::filesystem::path& session_folder,
                                 const std::function<void()>& after_folder_made = {},
                                 std::chrono::milliseconds wait = session_lock_wait, const LockClock& clock = {});

// The steps of a sweep's removal at which a test may stop it: just before it moves the folder aside, and once
// the removal is under way (after the first entry went).
enum class SweepStep { moving, removing };
using SweepWatch = std::function<void(SweepStep)>;

// One sweep's hold on a folder of "sessions", as every sweep takes it before it removes anything there: the
// sweep's mark on the folder and the folder's lock, both taken without waiting. set_aside() moves a session's
// folder to a name no session uses (a session of that process id then makes a fresh one at once); remove() sets
// it aside when that has not been done, removes everything but the lock file, lets go of the lock and removes the
// rest; where the folder cannot be moved it takes the lock file away and lets go first, and removes in place only
// while no session made a lock file there again. A hold dropped without remove() lets go and removes nothing.
class SweepHold {
public:
    // Nothing when the folder is gone, when a live process holds its lock or another sweep its mark, or when it
    // cannot be had; anything but a folder at the name (a link, a file) is removed at once, as a sweep removes it,
    // and nothing is held.
    static std::optional<SweepHold> take(const std::filesystem::path& data_folder, const std::string& name);
    bool set_aside(const SweepWatch& watch = {});  // true when the folder is under a name of its own now
    bool remove(const SweepWatch& watch = {});     // true when the folder is gone

    SweepHold(os::Fd sessions, os::Fd folder, SessionLock lock, std::string name)
        : sessions_(std::move(sessions)), folder_(std::move(folder)), lock_(std::move(lock)), name_(std::move(name)) {}

private:
    bool lock_in_place() const;
    bool remove_aside(const SweepWatch& watch);
    bool remove_in_place(const SweepWatch& watch);

    os::Fd sessions_;
    os::Fd folder_;                    // the sweep's mark is held on it
    std::optional<SessionLock> lock_;  // let go before the last of the folder goes
    std::string name_;
    std::optional<std::string> aside_;  // the name it was moved to, once it was
};

// Moves sessions/<name> (in the open folder `sessions_fd`) to a name of this process's own that no session uses,
// never replacing anything there, also on a file system that has no rename that refuses to replace (whatever its
// refusal, it is then tried by a look and a plain rename). Gives the new name, or nothing (errno set) when the
// folder stays.
std::optional<std::string> move_aside(int sessions_fd, const std::string& name);

// The sentence with which a session ends when another live process holds its folder.
std::string session_folder_taken_message(const std::filesystem::path& session_folder);
// The sentence with which a session ends when it cannot hold its folder's lock otherwise.
std::string session_folder_unusable_message(const std::filesystem::path& session_folder, const std::string& reason);

// Removes the folders of ended sessions in "sessions", all but the process's own, and what earlier sweeps left
// there (their moved-aside folders); a link is removed as a link. A folder goes only while the sweep holds its
// mark and no other process its lock (the lock file made when there is none). Failures are silent.
// `after_look` runs, for each folder, between the sweep's look at its session.lock and its taking of the lock
// (tests use it to play a session starting then).
void sweep_stale_sessions(const std::filesystem::path& data_folder, const std::filesystem::path& own_webview,
                          const std::function<void(const std::string& name)>& after_look = {});

struct SweepPace {
    int tries = 120;
    std::chrono::milliseconds wait{500};
};

// True when the folder is "sessions/<digits>" of this data folder, compared part by part.
bool is_session_folder(const std::filesystem::path& data_folder, const std::filesystem::path& folder);

// The sweeper's work: deletes the session folder once its session has let go of it, trying again while it is
// held, for at most the tries and their waits (about 60 s); a folder that is gone or whose details cannot be
// read ends it at once. Anything but a session
// folder of this data folder is left untouched.
void sweep_session_folder(const std::filesystem::path& data_folder, const std::filesystem::path& folder,
                          SweepPace pace = {});

// Starts the executable as the sweeper of the folder, without waiting for it; a failure is ignored.
void start_sweeper(const std::filesystem::path& executable, const std::filesystem::path& folder);

}  // namespace pellora::start
