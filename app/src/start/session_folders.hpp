#pragma once
// The web-view data folders of the processes sharing one data folder, and their removal.
//
// The launcher's web view keeps its data in "webview"; each session process in "sessions/<its pid>". A
// session process holds a lock on the file "session.lock" inside its folder for its whole life (flock on a
// close-on-exec descriptor, so children do not inherit it). A session folder is deleted only while the
// deleter itself holds that lock (making the lock file when there is none): on Linux a running web view does
// not stop the deletion of its files, so the lock is what keeps a live session's folder in place.
//
// A sweep never moves or renames anything. It works on a folder through its own descriptors: it holds the folder's
// lock (and writes a mark into the lock file, which a session's own lock file never carries), removes everything
// but the lock file, removes the lock file it holds (nobody but a lock's holder removes a lock file) and lets go,
// and only then removes the folder by its name, which only an empty folder ever gives way to: a session's folder
// holds its lock file from the moment the session could hold it. So whatever a sweep does, stalled or stopped at
// any of its steps however long, lands on the folder it holds or on nothing.
//
// A session that waits its whole wait for a lock a sweep holds moves that folder aside itself (under a name no
// session uses) and makes a fresh one at its name, and the sweep then finishes its work on the folder set aside.
// Two processes may have one process id (launchers in pid namespaces of their own sharing the data folder), and a
// rename goes by name: so every session makes the folder at its name and tries its lock, and looks that the folder at
// its name is still the one it judged and moves it, only under the sessions' turn (a flock on "sessions" itself, held
// for those few calls). Under the turn it also looks that the lock it judged a sweep's is still held and marked at
// the folder's name: a sweep that let go since may have left the folder at its name for another session of its id,
// and a session takes its lock, and clears a mark a killed sweep left in it, only under the turn. No sweep moves a
// folder or makes one, so under that turn the name is the folder the look found until the rename lands; a sweep's
// removal of an empty folder by name only frees a name (a folder whose lock a session holds is never empty), so sweeps
// never take the turn, and a stopped sweeper holds up no start. Where the folder cannot be moved (a folder of an
// overlay's lower layer, a mount point) the session waits for the sweep instead, which holds the lock only for the
// removal itself.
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
// its whole life, a sweep only while it removes the folder (a sweep held longer, by a stop or a slow file system,
// is told from a live session by the mark in its lock file, and the session then goes on without it).
inline constexpr std::chrono::milliseconds session_lock_wait{2000};

// How long a session waits beyond that for a sweep whose folder cannot be moved aside; past it the session is
// refused with the reason the move was refused.
inline constexpr std::chrono::milliseconds sweep_in_place_wait{60000};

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

// Where a session's start stands, for tests that play another process there: its folder made (and not yet opened),
// or its lock file opened (and not yet locked), under the sessions' turn; its lock taken and found at its name (a
// sweep's mark left in it not yet cleared); the folder it opened judged held by a sweep through its whole wait (and
// the turn to move it not yet taken); that folder found still at its name under the turn (and not yet moved aside).
enum class SessionStep { folder_made, lock_opened, lock_checked, sweep_judged, moving_aside };
using SessionWatch = std::function<void(SessionStep)>;

// Makes the session folder ("sessions" in its data folder, and the folder in it, never through a link) and takes
// its lock, making the folder or its lock file again when a sweep removed them meanwhile, and putting a lock file
// in place of anything else at session.lock. Another live process holding the lock through the whole `wait` is
// told in held_elsewhere; a sweep holding it that long is no live process: its folder is moved aside and a fresh one
// made (where it cannot be moved, the sweep is waited for, up to sweep_in_place_wait). The sessions' turn is waited
// for as long as a lock file's lock (store::lock_wait_limit); past it the session does not run. Once the lock is held,
// the folder is emptied of everything an earlier session of the same process id left; a folder that cannot be emptied
// is moved aside (for the sweeps) and a fresh one made. Without a lock the session does not run; a folder that cannot
// be made or locked gives the system's reason at once.
SessionLockTry hold_session_lock(const std::filesystem::path& session_folder, const SessionWatch& watch = {},
                                 std::chrono::milliseconds wait = session_lock_wait, const LockClock& clock = {});

// The steps of a sweep at one folder of "sessions" at which a test may stop it or act: looked at the folder's
// session.lock (and not yet locked it); clearing something that is no lock file from session.lock (under the
// folder's own flock, after its look); holding the lock, its mark written; removing (the first entry gone); the
// rest gone, before the lock file's removal; the lock file removed, its lock still held; the lock let go, before
// the folder's removal.
enum class SweepStep { looked, clearing, held, removing, unlocking, unlocked, let_go };
using SweepWatch = std::function<void(const std::string& name, SweepStep)>;

// The sentence with which a session ends when another live process holds its folder.
std::string session_folder_taken_message(const std::filesystem::path& session_folder);
// The sentence with which a session ends when it cannot hold its folder's lock otherwise.
std::string session_folder_unusable_message(const std::filesystem::path& session_folder, const std::string& reason);

// Removes the folders of ended sessions in "sessions", all but the process's own, and what sessions set aside
// there; a link is removed as a link. A folder goes only while the sweep holds its lock (the lock file made when
// there is none), never while another process holds it. Failures are silent.
void sweep_stale_sessions(const std::filesystem::path& data_folder, const std::filesystem::path& own_webview,
                          const SweepWatch& watch = {});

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
                          SweepPace pace = {}, const SweepWatch& watch = {});

// Starts the executable as the sweeper of the folder, without waiting for it; a failure is ignored.
void start_sweeper(const std::filesystem::path& executable, const std::filesystem::path& folder);

}  // namespace pellora::start
