#include "start/session_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/fd.hpp"
#include "os/spawn.hpp"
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

enum class Outcome { deleted, held, failed, gone };

// Deletes sessions/<name> unless a live process holds its lock; a link is removed as a link.
Outcome delete_unless_held(int sessions_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(sessions_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Outcome::gone : Outcome::failed;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(sessions_fd, name.c_str(), 0) == 0 ? Outcome::deleted : Outcome::failed;
    }
    Fd folder(::openat(sessions_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return Outcome::failed;
    // The lock stays taken while the folder goes, so that a session starting under the same pid meanwhile
    // waits and then notices that its lock file is no longer the one in its folder. No session holds a lock
    // file that cannot be opened as one (missing, a link, a named pipe): that folder is nobody's.
    Fd lock(store::open_lock_file(folder.get(), session_lock_name, store::LockOpen::existing));
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return Outcome::held;
    return remove_tree_at(sessions_fd, name) == 0 ? Outcome::deleted : Outcome::failed;
}

bool all_digits(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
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

SessionLock::~SessionLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<SessionLock> hold_session_lock(const fs::path& session_folder,
                                             const std::function<void()>& after_folder_made) {
    const fs::path lock_path = session_folder / session_lock_name;
    // Until its lock is held the folder is nobody's, and another start's stale sweep may delete it: before
    // the lock file is opened (the open then finds no folder), or while this process waits for the lock (the
    // lock is then on a file that is gone). Either way the folder is made again, so that a live session
    // always holds its lock. Each start sweeps once, so the tries only run out against a flood of starts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::error_code ignored;
        fs::create_directories(session_folder.parent_path(), ignored);
        ::mkdir(session_folder.c_str(), 0700);
        if (after_folder_made) after_folder_made();
        const int fd = store::open_lock_file(AT_FDCWD, lock_path.c_str(), store::LockOpen::create, 0600);
        if (fd < 0 && errno == ENOENT) continue;
        // A link or a named pipe at the name is no session's lock (the folder is this process's own): it goes,
        // as a link, and the lock file is made in its place.
        if (fd < 0 && (errno == ELOOP || errno == EINVAL) && ::unlink(lock_path.c_str()) == 0) continue;
        if (fd < 0) return std::nullopt;
        SessionLock lock(fd);
        int taken;
        do { taken = ::flock(fd, LOCK_EX); } while (taken != 0 && errno == EINTR);
        if (taken != 0) return std::nullopt;
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return lock;
        }
    }
    return std::nullopt;
}

void sweep_stale_sessions(const fs::path& data_folder, const fs::path& own_webview) {
    Fd sessions = open_sessions(data_folder);
    if (!sessions) return;
    const int list_fd = ::dup(sessions.get());
    if (list_fd < 0) return;
    DIR* listing = ::fdopendir(list_fd);
    if (!listing) {
        ::close(list_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);

    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(sessions.get(), name.c_str(), &st, 0) != 0) continue;  // follows a link, as a look would
        if (!S_ISDIR(st.st_mode)) continue;
        if (data_folder / "sessions" / name == own_webview) continue;
        (void)delete_unless_held(sessions.get(), name);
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
        const Outcome outcome = delete_unless_held(sessions.get(), name);
        if (outcome == Outcome::deleted || outcome == Outcome::gone) return;
        const auto left = give_up - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pace.wait, left));
    }
}

void start_sweeper(const fs::path& executable, const fs::path& folder) {
    (void)os::spawn_detached(executable, {"--sweep-session", folder.string()}, std::nullopt);
}

}  // namespace pellora::start
