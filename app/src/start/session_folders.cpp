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

#include "config/identity.hpp"
#include "os/fd.hpp"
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

// True while the descriptor's file is the one at the folder's session.lock (same device and inode): a lock on
// a file that is no longer there protects nothing.
bool is_at_lock_name(int fd, int folder_fd) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::fstatat(folder_fd, session_lock_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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
        SessionLock lock(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return {errno == EWOULDBLOCK ? Outcome::held : Outcome::failed};
        if (is_at_lock_name(fd, folder_fd)) return {Outcome::deleted, std::move(lock)};
    }
    return {Outcome::held};
}

// Deletes sessions/<name> unless a live process holds its lock; a link is removed as a link. The sweep holds
// the folder's lock from before the first removal to the end: everything else goes first, then the lock file,
// then the folder, which a session that made its lock file again meanwhile keeps in place (it is not empty).
// A session that opened the lock file while the sweep held it notices that the file it then holds is no
// longer the one in its folder, and makes the folder again.
Outcome delete_unless_held(int sessions_fd, const std::string& name, const std::function<void()>& after_look) {
    struct stat st;
    if (::fstatat(sessions_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Outcome::gone : Outcome::unreadable;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(sessions_fd, name.c_str(), 0) == 0 ? Outcome::deleted : Outcome::failed;
    }
    Fd folder(::openat(sessions_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return errno == ENOENT ? Outcome::gone : Outcome::failed;
    SweepLock taken = take_sweep_lock(folder.get(), after_look);
    if (!taken.lock) return taken.outcome;
    if (empty_folder_but(folder.get(), session_lock_name) != 0) return Outcome::failed;
    if (::unlinkat(folder.get(), session_lock_name, 0) != 0 && errno != ENOENT) return Outcome::failed;
    if (::unlinkat(sessions_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Outcome::deleted;
    return errno == ENOTEMPTY || errno == EEXIST ? Outcome::held : Outcome::failed;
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

SessionLockTry hold_session_lock(const fs::path& session_folder, const std::function<void()>& after_folder_made,
                                 std::chrono::milliseconds wait) {
    const fs::path lock_path = session_folder / session_lock_name;
    // Until its lock is held the folder is nobody's, and another start's stale sweep may delete it: before
    // the lock file is opened (the open then finds no folder), or while the sweep holds the lock (the file
    // this process then takes is gone). Either way the folder is made again, so that a live session always
    // holds its lock. A lock that stays taken beyond the wait is another live process's: that process uses a
    // folder of this process id (a process of another pid namespace sharing the data folder).
    const auto give_up = std::chrono::steady_clock::now() + wait;
    bool held_elsewhere = false;
    for (;;) {
        if (std::chrono::steady_clock::now() >= give_up) return {std::nullopt, held_elsewhere};
        std::error_code ignored;
        fs::create_directories(session_folder.parent_path(), ignored);
        ::mkdir(session_folder.c_str(), 0700);
        if (after_folder_made) after_folder_made();
        Fd folder(::open(session_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ENOENT) continue;
            // A link or a file in the place of the folder, which is this process's own: it goes, as a link.
            if ((errno == ELOOP || errno == ENOTDIR) && ::unlink(session_folder.c_str()) == 0) continue;
            return {};
        }
        held_elsewhere = false;
        const int fd = store::open_lock_file(folder.get(), session_lock_name, store::LockOpen::create, 0600);
        if (fd < 0 && errno == ENOENT) continue;
        // A link, a named pipe, a folder or anything else at the name is no session's lock (the folder is this
        // process's own): it goes, and the lock file is made in its place.
        if (fd < 0 && (errno == ELOOP || errno == EINVAL || errno == EISDIR)) {
            const Cleared cleared = clear_odd_lock(folder.get());
            if (cleared == Cleared::failed) return {};
            if (cleared == Cleared::busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (fd < 0) return {};
        SessionLock lock(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return {};
            // A sweep holds it for the moment of its removal, or another live process for its whole life.
            held_elsewhere = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return {std::move(lock), false};
        }
    }
}

std::string session_folder_taken_message(const fs::path& session_folder) {
    return std::string(config::product_name) + " cannot start this session: another running " + config::product_name +
           " holds its folder " + path_text(session_folder) + ".";
}

void sweep_stale_sessions(const fs::path& data_folder, const fs::path& own_webview,
                          const std::function<void(const std::string&)>& after_look) {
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
