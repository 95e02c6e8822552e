#pragma once
// The web-view data folders of the processes sharing one data folder, and their removal.
//
// The launcher's web view keeps its data in "webview"; each session process in "sessions/<its pid>". A
// session process holds a lock on the file "session.lock" inside its folder for its whole life (flock on a
// close-on-exec descriptor, so children do not inherit it). A session folder is deleted only while the
// deleter itself holds that lock (making the lock file when there is none): on Linux a running web view does
// not stop the deletion of its files, so the lock is what keeps a live session's folder in place. A deleter
// marks its hold (an open-file-description lock on the lock file's first byte, which flock does not see), and
// moves the folder aside under it before the removal: a session of the same process id starting meanwhile
// thus waits only a moment, and can tell a sweep from another live session.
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

// How long a session waits for its folder's lock while another process holds it unmarked: a live session holds
// it for its whole life, a sweep only for a moment before it marks its hold (below). A sweep's marked hold is
// waited for, up to session_lock_give_up from the first try.
inline constexpr std::chrono::milliseconds session_lock_wait{2000};
inline constexpr std::chrono::seconds session_lock_give_up{60};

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
// its lock, making the folder again when a sweep removed it meanwhile, and putting a lock file in place of
// anything else at session.lock. A sweep at work on the folder is waited for; another live process holding it
// unmarked for `wait` is told in held_elsewhere. Once the lock is held, the folder is emptied of everything an
// earlier session of the same process id left. Without a lock the session does not run. `after_folder_made`
// runs between the folder's making and the lock file's open (tests use it to play a sweep).
SessionLockTry hold_session_lock(const std::filesystem::path& session_folder,
                                 const std::function<void()>& after_folder_made = {},
                                 std::chrono::milliseconds wait = session_lock_wait, const LockClock& clock = {});

// One sweep's hold on a folder of "sessions", as every sweep takes it before it removes anything there: the
// folder's lock taken without waiting and marked as a sweep's, so that a session starting meanwhile waits for it
// rather than take it for another live session. remove() moves a session's folder aside (the session then makes
// a fresh one at once), removes it, and lets go; a hold dropped without remove() lets go and removes nothing.
class SweepHold {
public:
    // Nothing when the folder is gone, when a live process holds its lock, or when it cannot be had; anything but
    // a folder at the name (a link, a file) is removed at once, as a sweep removes it, and nothing is held.
    static std::optional<SweepHold> take(const std::filesystem::path& data_folder, const std::string& name);
    bool remove();  // true when the folder is gone

    SweepHold(os::Fd sessions, os::Fd folder, SessionLock lock, std::string name)
        : sessions_(std::move(sessions)), folder_(std::move(folder)), lock_(std::move(lock)), name_(std::move(name)) {}

private:
    os::Fd sessions_;
    os::Fd folder_;
    SessionLock lock_;
    std::string name_;
};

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
