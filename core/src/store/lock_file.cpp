#include "store/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/error.hpp"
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
    // A fresh descriptor per lock: flock then excludes other descriptors of this very process too. Close-on-exec
    // so that a child started meanwhile does not keep the lock alive. Never truncated: contents are kept.
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail("cannot open " + lock_path.string() + ": " + os::error_text(errno));
    return fd;
}

}  // namespace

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
