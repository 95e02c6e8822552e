#pragma once
// The web-view data folders of the processes sharing one data folder, and their removal.
//
// The launcher's web view keeps its data in "webview"; each session process in "sessions/<its pid>". A
// session process holds a lock on the file "session.lock" inside its folder for its whole life (flock on a
// close-on-exec descriptor, so children do not inherit it). A session folder is deleted only while the
// deleter itself holds that lock (making the lock file when there is none): on Linux a running web view does
// not stop the deletion of its files, so the lock is what keeps a live session's folder in place.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace pellora::start {

inline constexpr const char* session_lock_name = "session.lock";

std::filesystem::path webview_folder(const std::filesystem::path& data_folder, bool new_session, long pid);

// The lock of a session process on its own folder, held until the object goes (normally at process end).
class SessionLock {
public:
    explicit SessionLock(int fd) : fd_(fd) {}
    ~SessionLock();
    SessionLock(SessionLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    SessionLock& operator=(SessionLock&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }

private:
    int fd_;
};

// How long a session waits for its folder's lock while another holder has it: a sweep holds it for the moment
// of its removal; a holder that keeps it longer is another live process.
inline constexpr std::chrono::milliseconds session_lock_wait{2000};

struct SessionLockTry {
    std::optional<SessionLock> lock;  // nothing when it could not be made or taken
    bool held_elsewhere = false;      // another live process held it through the whole wait
};

// Makes the session folder (and its parents) and takes its lock, making the folder again when another start's
// sweep removed it meanwhile, and putting a lock file in place of anything else at session.lock. Never waits
// longer than `wait`. Without a lock the session runs without the protection, unless another process holds it.
// `after_folder_made` runs between the folder's making and the lock file's open (tests use it to play
// that sweep).
SessionLockTry hold_session_lock(const std::filesystem::path& session_folder,
                                 const std::function<void()>& after_folder_made = {},
                                 std::chrono::milliseconds wait = session_lock_wait);

// The sentence with which a session ends when another live process holds its folder.
std::string session_folder_taken_message(const std::filesystem::path& session_folder);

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
