#include "store/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

// Makes the temporary file afresh, exclusively: whatever else has the name (a link to a file elsewhere, a
// second name of another file, a named pipe) is never written through, followed or waited on. A regular
// file of that name is what an earlier writer with this process id left behind; it is removed first (any
// other name of that file keeps its contents). Anything else in the way is refused. The descriptor, or -1
// with errno set, as open does.
int open_new_temporary(const std::filesystem::path& temporary, mode_t mode) {
    // Another process that keeps putting files at the name is given up on, not raced for ever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_EXCL makes the file or fails; it never follows a link and never opens what is there.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        struct stat seen {};
        if (::lstat(temporary.c_str(), &seen) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile: make it now
            return -1;
        }
        if (const int refused = regular_file_error(seen.st_mode)) {
            errno = refused;
            return -1;
        }
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

namespace {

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

// The file made afresh and given its bytes by `fill` (0, or the error number of the write that failed), then
// flushed and closed. A file cut short (a full disk) goes rather than stays in the folder.
template <typename Fill>
Result<void> make_flushed(const std::filesystem::path& temporary, WriteOptions options, Fill fill) {
    // The file is always new, so a secret's mode is never one that an earlier file of the name had.
    os::Fd file(open_new_temporary(temporary, options.secret ? 0600 : 0666));
    if (!file) return fail("cannot write " + temporary.string() + ": " + os::error_text(errno));
    int err = fill(file.get());
    // The bytes reach the disk before the rename makes them the file, so a crash never leaves an empty target.
    if (err == 0 && ::fsync(file.get()) != 0) err = errno;
    if (err == 0 && file.close() != 0) err = errno;
    if (err == 0) return ok();
    file.close();
    ::unlink(temporary.c_str());
    return fail("cannot write " + temporary.string() + ": " + os::error_text(err));
}

}  // namespace

Result<void> write_flushed(const std::filesystem::path& temporary, std::string_view bytes, WriteOptions options) {
    return make_flushed(temporary, options, [bytes](int fd) { return write_all(fd, bytes); });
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
    return make_flushed(temporary, options, [&source](int fd) { return copy_all(source.get(), fd); });
}

Result<void> copy_flushed(int from, const std::filesystem::path& temporary, WriteOptions options) {
    return make_flushed(temporary, options, [from](int fd) { return copy_all(from, fd); });
}

// The temporary files' names end in the writing process's id (temporary_path); a process that still runs may be
// writing its own, and so may this one, unless its caller knows better. A process that cannot be signalled for want of
// permission runs all the same.
std::vector<std::filesystem::path> abandoned_temporaries(const std::filesystem::path& target, std::string_view kind,
                                                         bool this_process_too) {
    std::vector<std::filesystem::path> abandoned;
    const std::string prefix = temporary_path(target, kind).filename().string();
    const std::string stem = prefix.substr(0, prefix.size() - std::to_string(::getpid()).size());
    std::error_code error;
    std::filesystem::directory_iterator folder(target.parent_path().empty() ? "." : target.parent_path(), error);
    for (; !error && folder != std::filesystem::directory_iterator(); folder.increment(error)) {
        const std::string name = folder->path().filename().string();
        if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
        long pid = 0;
        const char* digits = name.data() + stem.size();
        const auto [end, failed] = std::from_chars(digits, name.data() + name.size(), pid);
        if (failed != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        if (pid == ::getpid() ? !this_process_too : ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        abandoned.push_back(folder->path());
    }
    return abandoned;
}

void remove_abandoned_temporaries(const std::filesystem::path& target) {
    for (const auto& file : abandoned_temporaries(target))
        ::unlink(file.c_str());  // a folder of that name is not a file of ours, and stays
}

namespace {

// Writes the bytes to this process's temporary file beside the target and flushes them to the disk; the
// caller renames it into place. Gives the temporary file's path.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& target, std::string_view bytes,
                                              WriteOptions options) {
    const std::filesystem::path temporary = temporary_path(target, options.temporary);
    if (auto written = write_flushed(temporary, bytes, options); !written) return written.failure();
    return temporary;
}

// Renames without ever replacing: 0, or the error number (EEXIST when the target is there).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

namespace {

enum class Placing { replace, never_replace };

// Moves the flushed temporary file into place, then flushes the folder so that the move itself lasts. True
// when the new file is in place, false when it was not put there because a file was there and must not be
// replaced. The temporary file does not outlast a failure.
Result<bool> place_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target,
                             Placing placing) {
    int err = 0;
    if (placing == Placing::never_replace) {
        err = rename_no_replace(temporary, target);
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(temporary.c_str());
        if (placing == Placing::never_replace && err == EEXIST) return false;
        return fail("cannot replace " + target.string() + ": " + os::error_text(err));
    }
    flush_folder(target.parent_path());
    return true;
}

// The folder made and the bytes flushed to the temporary file; the caller holds the target's writer turn. Every
// write of a target comes here first, so this is where its readers' limit is kept.
Result<std::filesystem::path> make_temporary(const std::filesystem::path& target, std::string_view bytes,
                                             WriteOptions options) {
    if (bytes.size() > options.most_bytes.bytes)
        return fail("cannot write " + target.string() + ": " + std::string(said::past_read_limit));
    if (auto made = create_folders(target.parent_path()); !made) return made.failure();
    if (options.under_lock) remove_abandoned_temporaries(target);
    return write_temporary(target, bytes, options);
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

SplitWrite::SplitWrite(std::filesystem::path target, WriteOptions options)
    : target_(std::move(target)),
      options_(options),
      writer_lock_(writer_lock_for(target_)),
      one_writer_(*writer_lock_) {}

SplitWrite::~SplitWrite() {
    // A written file that was never placed goes. A failed write took its own file with it, and what else
    // was at the name (a link, a named pipe, a folder) is not ours to remove.
    if (written_ && written_->ok() && !placed_) ::unlink(temporary_path(target_, options_.temporary).c_str());
}

Result<void> SplitWrite::write(std::string_view bytes) {
    assert(!placed_);
    auto temporary = make_temporary(target_, bytes, options_);
    written_ = temporary ? Result<void>() : Result<void>(temporary.failure());
    return *written_;
}

Result<void> SplitWrite::place() {
    assert(written_ && !placed_);
    if (!written_->ok()) return *written_;
    placed_ = true;  // placed or not, the temporary file is gone
    auto placed = place_temporary(temporary_path(target_, options_.temporary), target_, Placing::replace);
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
