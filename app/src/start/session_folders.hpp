#pragma once
// The web-view data folders of the processes sharing one data folder, and their removal.
//
// The launcher's web view keeps its data in "webview"; each session process in "sessions/<its pid>". A
// session process holds a lock on the file "session.lock" inside its folder for its whole life (flock on a
// close-on-exec descriptor, so children do not inherit it). A session folder is deleted only while the
// deleter itself holds that lock (making the lock file when there is none): on Linux a running web view does
// not stop the deletion of its files, so the lock is what keeps a live session's folder in place. A deleter
// moves the folder aside at once under that lock, before it removes anything: a session of the same process id
// starting meanwhile thus finds the lock held only for a moment, and then makes a fresh folder of its own, however
// long the removal of the old one takes.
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

private:
    os::Fd fd_;
};

// How long a session waits for its folder's lock while another process holds it: a live session holds it for
// its whole life, a sweep only for the moment before it moves the folder aside.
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
// in place of anything else at session.lock. Another process holding the lock through the whole `wait` is told in
// held_elsewhere. Once the lock is held, the folder is emptied of everything an earlier session of the same process
// id left; a folder that cannot be emptied is moved aside (for the sweeps) and a fresh one made. Without a lock the
// session does not run; a folder that cannot be made or locked gives the system's reason at once. `after_folder_made`
// runs between the folder's making and the lock file's open (tests use it to play a sweep).
SessionLockTry hold_session_lock(const std::filesystem::path& session_folder,
                                 const std::function<void()>& after_folder_made = {},
                                 std::chrono::milliseconds wait = session_lock_wait, const LockClock& clock = {});

// One sweep's hold on a folder of "sessions", as every sweep takes it before it removes anything there: the
// folder's lock taken without waiting. set_aside() moves a session's folder to a name no session uses (a session of
// that process id then makes a fresh one at once); remove() sets it aside when that has not been done, removes it,
// and lets go; a hold dropped without remove() lets go and removes nothing.
class SweepHold {
public:
    // Nothing when the folder is gone, when a live process holds its lock, or when it cannot be had; anything but
    // a folder at the name (a link, a file) is removed at once, as a sweep removes it, and nothing is held.
    static std::optional<SweepHold> take(const std::filesystem::path& data_folder, const std::string& name);
    bool set_aside();  // true when the folder is under a name of its own now
    bool remove();     // true when the folder is gone

    SweepHold(os::Fd sessions, os::Fd folder, SessionLock lock, std::string name)
        : sessions_(std::move(sessions)), folder_(std::move(folder)), lock_(std::move(lock)), name_(std::move(name)) {}

private:
    os::Fd sessions_;
    os::Fd folder_;
    SessionLock lock_;
    std::string name_;
    std::optional<std::string> aside_;  // the name it was moved to, once it was
};

// Moves sessions/<name> (in the open folder `sessions_fd`) to a name of this process's own that no session uses,
// never replacing anything there, also on a file system that has no rename that refuses to replace (it is then
// done by a look and a plain rename). Gives the new name, or nothing (errno set) when the folder stays.
std::optional<std::string> move_aside(int sessions_fd, const std::string& name);

// The sentence with which a session ends when another live process holds its folder.
std::string session_folder_taken_message(const std::filesystem::path& session_folder);
// The sentence with which a session ends when it cannot hold its folder's lock otherwise.
std::string session_folder_unusable_message(const std::filesystem::path& session_folder, const std::string& reason);

// Removes the folders of ended sessions in "sessions", all but the process's own; a link is removed as a
// link. A folder goes only while the sweep holds its lock (made when there is none). Failures are silent.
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
