#include "store/atomic_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "os/error.hpp"
#include "os/fd.hpp"
#include "said/said.hpp"
#include "store/file_kind.hpp"
#include "store/folders.hpp"

namespace pellora::store {

namespace {

// One writer per target inside this process: two threads writing one target at once would share the temporary
// file and could rename each other's half-written bytes into place.
std::shared_ptr<std::mutex> writer_lock_for(const std::filesystem::path& target) {
    static std::mutex table_lock;
    static std::map<std::string, std::shared_ptr<std::mutex>> table;
    std::error_code ignored;
    std::string key = std::filesystem::absolute(target, ignored).lexically_normal().string();
    std::lock_guard guard(table_lock);
    auto& slot = table[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// 0, or the error number of the write that failed.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (done == 0) return EIO;  // a write that accepts nothing will not accept more on a retry
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return 0;
}

}  // namespace

void flush_folder(const std::filesystem::path& folder) {
    const os::Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view kind) {
    std::filesystem::path temporary = target;
    temporary.replace_extension(std::string(kind) + std::to_string(::getpid()));
    return temporary;
}

namespace {

enum class Left { removed, alive, not_ours, another_users, failed };

// A temporary file at the name, removed when nobody holds its lock: its writer, in whatever pid namespace, holds
// it from before its first byte until the file is renamed or removed, so a lock taken at once proves the writer
// gone. The lock is held across the removal, and the name checked to be still the locked file's, so that a file
// made at the name meanwhile is never the one removed. Anything but a regular file is not a temporary of ours;
// another user's file is that user's, and stays.
Left remove_if_abandoned(const std::filesystem::path& name) {
    // Without waiting and without following a link; a regular file only.
    const os::Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Left::removed;
        return errno == ELOOP ? Left::not_ours : Left::failed;
    }
    struct stat seen {};
    if (::fstat(fd.get(), &seen) != 0) return Left::failed;
    if (regular_file_error(seen.st_mode) != 0) return Left::not_ours;
    if (seen.st_uid != ::geteuid()) return Left::another_users;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return errno == EWOULDBLOCK ? Left::alive : Left::failed;
    if (!names_open_file(name, fd.get())) return Left::removed;  // gone or replaced meanwhile: not this file any more
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return Left::failed;
    return Left::removed;
}

// Another name for a temporary file whose first name a live writer holds (one of another pid namespace with this
// process's id): the first name with a random suffix.
std::filesystem::path another_name(const std::filesystem::path& first) {
    static thread_local std::mt19937_64 draw{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(draw()));
    std::filesystem::path name = first;
    name += suffix;
    return name;
}

struct Made {
    os::Fd fd;
    std::filesystem::path name;
};

// A temporary file made afresh and locked: its descriptor (flock held) and its name, or no descriptor with errno
// set, as open sets it. Whatever else has the name (a link to a file elsewhere, a second name of another file, a
// named pipe) is never written through, followed or waited on. A regular file there that nobody holds is what a
// writer that is gone left behind; it is removed first (any other name of that file keeps its contents). One that
// a live writer holds, or another user's, is never touched: another name is taken when `may_rename`, else EEXIST.
// Anything else in the way is refused.
Made open_new_temporary(const std::filesystem::path& first, mode_t mode, bool may_rename) {
    std::filesystem::path name = first;
    // Another process that keeps putting files at the names is given up on, not raced for ever.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // O_EXCL makes the file or fails; it never follows a link and never opens what is there.
        os::Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd) {
            // Locked before its first byte. A sweep that locked it first, in the moment since it was made, removes
            // it: it is left to the sweep, and another is made. A file system that refuses the lock itself (No
            // locks available) refuses the write: the file made here goes at once, since no sweep could ever take
            // it, and no other name is tried.
            int refused = 0;
            while (refused == 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
                if (errno != EINTR) refused = errno;
            if (refused == 0 && names_open_file(name, fd.get())) return {std::move(fd), name};
            if (refused != 0 && refused != EWOULDBLOCK) {
                if (names_open_file(name, fd.get())) ::unlink(name.c_str());
                fd.close();
                errno = refused;
                return {};
            }
            continue;
        }
        if (errno != EEXIST) return {};
        struct stat seen {};
        if (::lstat(name.c_str(), &seen) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile: make it now
            return {};
        }
        if (const int refused = regular_file_error(seen.st_mode)) {
            errno = refused;
            return {};
        }
        switch (remove_if_abandoned(name)) {
            case Left::removed: continue;
            case Left::alive:
            case Left::another_users:
                if (!may_rename) {
                    errno = EEXIST;
                    return {};
                }
                name = another_name(first);
                continue;
            case Left::not_ours: continue;  // replaced by something else meanwhile: looked at again
            case Left::failed: return {};
        }
    }
    errno = EEXIST;
    return {};
}

// 0, or the error number of the copy that failed. The source is read from its start whatever its descriptor's
// offset, which is left as it was.
int copy_all(int from, int to) {
    off_t offset = 0;
    for (;;) {
        // In the kernel, from file to file: the bytes are never held here.
        const ssize_t done = ::sendfile(to, from, &offset, 1 << 30);
        if (done == 0) return 0;
        if (done < 0 && errno != EINTR) return errno;
    }
}

}  // namespace

template <typename Fill>
Result<Temporary> Temporary::make(const std::filesystem::path& first, WriteOptions options, bool may_rename,
                                  Fill fill) {
    // The file is always new, so a secret's mode is never one that an earlier file of the name had.
    Made made = open_new_temporary(first, options.secret ? 0600 : 0666, may_rename);
    if (!made.fd) return fail("cannot write " + first.string() + ": " + os::error_text(errno));
    Temporary temporary(std::move(made.fd), std::move(made.name));
    int err = fill(temporary.fd_.get());
    // The bytes reach the disk before the rename makes them the file, so a crash never leaves an empty target.
    if (err == 0 && ::fsync(temporary.fd_.get()) != 0) err = errno;
    if (err == 0) return temporary;
    temporary.remove();
    return fail("cannot write " + temporary.path_.string() + ": " + os::error_text(err));
}

Temporary::~Temporary() { remove(); }

Temporary::Temporary(Temporary&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), done_(std::exchange(other.done_, true)) {}

void Temporary::remove() {
    // Removed while its lock is still held, so that nobody else's file of that name can be the one removed.
    if (fd_ && !done_) ::unlink(path_.c_str());
    done_ = true;
    fd_.close();
}

Result<void> Temporary::close() {
    done_ = true;  // put in place, or handed to the caller
    if (fd_.close() != 0) return fail("cannot write " + path_.string() + ": " + os::error_text(errno));
    return ok();
}

Result<void> write_flushed(const std::filesystem::path& temporary, std::string_view bytes, WriteOptions options) {
    auto made = Temporary::make(temporary, options, false, [bytes](int fd) { return write_all(fd, bytes); });
    if (!made) return made.failure();
    return made->close();
}

Result<void> copy_flushed(const std::filesystem::path& from, const std::filesystem::path& temporary,
                          WriteOptions options) {
    auto cannot_read = [&](int err) { return fail("cannot read " + from.string() + ": " + os::error_text(err)); };
    // Non-blocking, and a regular file only: a named pipe in the source's place is refused, not waited on.
    const os::Fd source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source) return cannot_read(errno);
    struct stat seen {};
    if (const int refused = ::fstat(source.get(), &seen) != 0 ? errno : regular_file_error(seen.st_mode))
        return cannot_read(refused);
    return copy_flushed(source.get(), temporary, options);
}

Result<void> copy_flushed(int from, const std::filesystem::path& temporary, WriteOptions options) {
    auto made = Temporary::make(temporary, options, false, [from](int fd) { return copy_all(from, fd); });
    if (!made) return made.failure();
    return made->close();
}

namespace {

// Whether the name is one of the target's temporary files of the kind: the stem and the kind, a writer's process
// id, and the random suffix of another_name or nothing.
bool temporary_of(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem)) return false;
    name.remove_prefix(stem.size());
    const auto digits = name.find_first_not_of("0123456789");
    if (digits == 0) return false;
    if (digits == std::string_view::npos) return true;
    name.remove_prefix(digits);
    return name.size() == 17 && name[0] == '-' &&
           name.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
}

}  // namespace

std::vector<std::filesystem::path> temporaries(const std::filesystem::path& target, std::string_view kind) {
    const std::string prefix = temporary_path(target, kind).filename().string();
    const std::string stem = prefix.substr(0, prefix.size() - std::to_string(::getpid()).size());
    std::vector<std::filesystem::path> names;
    std::error_code error;
    std::filesystem::directory_iterator folder(target.parent_path().empty() ? "." : target.parent_path(), error);
    for (; !error && folder != std::filesystem::directory_iterator(); folder.increment(error))
        if (temporary_of(folder->path().filename().string(), stem)) names.push_back(folder->path());
    return names;
}

void remove_abandoned_temporaries(const std::filesystem::path& target, std::string_view kind) {
    // Each one only when its lock is free at once: a writer's, alive in any pid namespace, is never waited for. A
    // folder of such a name is not a file of ours, and stays.
    for (const auto& name : temporaries(target, kind)) (void)remove_if_abandoned(name);
}

namespace {

// Renames without ever replacing: 0, or the error number (EEXIST when the target is there).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

enum class Placing { replace, never_replace };

// Moves the flushed temporary file into place, its lock held until it is there, then flushes the folder so that
// the move itself lasts. True when the new file is in place, false when it was not put there because a file was
// there and must not be replaced. The temporary file does not outlast a failure.
Result<bool> place_temporary(Temporary& temporary, const std::filesystem::path& target, Placing placing) {
    int err = 0;
    if (placing == Placing::never_replace) {
        err = rename_no_replace(temporary.path(), target);
    } else if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        temporary.remove();
        if (placing == Placing::never_replace && err == EEXIST) return false;
        return fail("cannot replace " + target.string() + ": " + os::error_text(err));
    }
    // Written and flushed before the rename: a close that fails now says nothing of the placed file.
    (void)temporary.close();
    flush_folder(target.parent_path());
    return true;
}

// The folder made and the bytes flushed to a temporary file beside the target, locked until it is placed or goes;
// the caller holds the target's writer turn. Every write of a target comes here first, so this is where its
// readers' limit is kept.
Result<Temporary> make_temporary(const std::filesystem::path& target, std::string_view bytes, WriteOptions options) {
    if (bytes.size() > options.most_bytes.bytes)
        return fail("cannot write " + target.string() + ": " + std::string(said::past_read_limit));
    if (auto made = create_folders(target.parent_path()); !made) return made.failure();
    if (options.under_lock) remove_abandoned_temporaries(target);
    return Temporary::make_with_bytes(temporary_path(target, options.temporary), bytes, options);
}

// Both writes share every step but the last: one writer per target, the folder made, the bytes flushed to a
// temporary file. Only the move into place differs.
Result<bool> write_and_place(const std::filesystem::path& target, std::string_view bytes, WriteOptions options,
                             Placing placing) {
    auto writer_lock = writer_lock_for(target);
    std::lock_guard one_writer(*writer_lock);

    auto temporary = make_temporary(target, bytes, options);
    if (!temporary) return temporary.failure();
    return place_temporary(*temporary, target, placing);
}

}  // namespace

Result<Temporary> Temporary::make_with_bytes(const std::filesystem::path& first, std::string_view bytes,
                                             WriteOptions options) {
    return make(first, options, true, [bytes](int fd) { return write_all(fd, bytes); });
}

SplitWrite::SplitWrite(std::filesystem::path target, WriteOptions options)
    : target_(std::move(target)),
      options_(options),
      writer_lock_(writer_lock_for(target_)),
      one_writer_(*writer_lock_) {}

// A written file that was never placed goes with its Temporary. A failed write took its own file with it, and what
// else was at the name (a link, a named pipe, a folder) is not ours to remove.
SplitWrite::~SplitWrite() = default;

Result<void> SplitWrite::write(std::string_view bytes) {
    assert(!placed_);
    temporary_.reset();  // an earlier write's file goes first
    auto temporary = make_temporary(target_, bytes, options_);
    if (!temporary) {
        written_ = Result<void>(temporary.failure());
        return *written_;
    }
    temporary_.emplace(std::move(*temporary));
    written_ = Result<void>();
    return *written_;
}

Result<void> SplitWrite::place() {
    assert(written_ && !placed_);
    if (!written_->ok()) return *written_;
    placed_ = true;  // placed or not, the temporary file is gone
    auto placed = place_temporary(*temporary_, target_, Placing::replace);
    temporary_.reset();
    if (!placed) return placed.failure();
    return ok();
}

Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes, WriteOptions options) {
    auto placed = write_and_place(target, bytes, options, Placing::replace);
    if (!placed) return placed.failure();
    return ok();
}

Result<bool> write_new_atomically(const std::filesystem::path& target, std::string_view bytes, WriteOptions options) {
    return write_and_place(target, bytes, options, Placing::never_replace);
}

}  // namespace pellora::store
