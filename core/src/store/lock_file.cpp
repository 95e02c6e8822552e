#include "store/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/error.hpp"
#include "store/file_kind.hpp"
#include "store/folders.hpp"

namespace pellora::store {

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

// Closing the descriptor is what releases the flock.
LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path store_lock_path(const std::filesystem::path& store_file) {
    std::filesystem::path lock = store_file;
    lock += ".lock";
    return lock;
}

std::filesystem::path vault_lock_path(const std::filesystem::path& vault_file) {
    std::filesystem::path lock = vault_file;
    lock.replace_extension("json.lock");
    return lock;
}

namespace {

Result<int> open_lock(const std::filesystem::path& lock_path) {
    // A fresh descriptor per lock: flock then excludes other descriptors of this very process too.
    const int fd = open_lock_file(AT_FDCWD, lock_path.c_str(), LockOpen::create);
    if (fd < 0) return fail("cannot open " + lock_path.string() + ": " + os::error_text(errno));
    return fd;
}

}  // namespace

int open_lock_file(int folder_fd, const char* name, LockOpen how, mode_t mode) {
    // A look first, so that nothing but a regular file (or nothing at all) is ever opened: opening a device
    // can act on it.
    struct stat seen {};
    if (::fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const int refused = regular_file_error(seen.st_mode)) {
            errno = refused;
            return -1;
        }
    } else if (errno != ENOENT || how == LockOpen::existing) {
        return -1;
    }
    // Opened without waiting and without following a link, since another file may take the name between
    // the look and the open; close-on-exec, so that a child started meanwhile does not keep the lock alive;
    // write-only when it is made, and never truncated: contents are kept.
    const int access = how == LockOpen::create ? (O_WRONLY | O_CREAT) : O_RDONLY;
    const int fd = ::openat(folder_fd, name, access | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    const int refused = ::fstat(fd, &seen) != 0 ? errno : regular_file_error(seen.st_mode);
    if (refused != 0) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

Result<LockFile> take_lock(const std::filesystem::path& lock_path) {
    auto opened = open_lock(lock_path);
    if (!opened) return opened.failure();
    const int fd = *opened;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return fail("cannot lock " + lock_path.string() + ": " + os::error_text(err));
    }
    return LockFile(fd, lock_path);
}

Result<std::optional<LockFile>> try_lock(const std::filesystem::path& lock_path) {
    auto opened = open_lock(lock_path);
    if (!opened) return opened.failure();
    const int fd = *opened;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<LockFile>{};
        return fail("cannot lock " + lock_path.string() + ": " + os::error_text(err));
    }
    return std::optional<LockFile>(LockFile(fd, lock_path));
}

Result<LockFile> lock_store_file(const std::filesystem::path& store_file) {
    std::filesystem::path lock_path = store_lock_path(store_file);
    if (auto made = create_folders(lock_path.parent_path()); !made) return made.failure();
    return take_lock(lock_path);
}

Result<LockFile> lock_vault_file(const std::filesystem::path& vault_file) {
    return take_lock(vault_lock_path(vault_file));
}

}  // namespace pellora::store
