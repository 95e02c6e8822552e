#include "install/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/folder.hpp"
#include "os/spawn.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/file_kind.hpp"
#include "store/read_file.hpp"
#include "text/ascii.hpp"

namespace pellora::install {
namespace {

namespace fs = std::filesystem;

bool exists_at(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void pause(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }

std::string put_back_failed(int error_number) {
    return std::string(said::update_rolled_back) + " - and putting it back failed: " + os::error_text(error_number);
}

// True when the open file holds exactly the signed bytes: its size first, so that a file far too long is never
// read, then its SHA-256.
bool holds_signed(int fd, const release::Bundle& bundle) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != bundle.size)
        return false;
    std::string bytes(bundle.size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return release::sha256_hex(bytes) == bundle.sha256;
}

// A file opened to be read as it stands, never waited on: a look first, so that nothing but a regular file is ever
// opened (a named pipe would wait for a writer for ever, a socket cannot be opened, a device may act on an open),
// then an open that neither waits nor follows a link, since another file may take the name between the two, and a
// look at what was opened. The descriptor, or -1 with errno set: ELOOP for a link, EISDIR for a folder, EINVAL for
// a named pipe, a socket or a device, ENXIO for a socket that took the name meanwhile.
int open_regular(const fs::path& path) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) return -1;
    if (const int refused = store::regular_file_error(seen.st_mode)) {
        errno = refused;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int refused = ::fstat(fd, &seen) != 0 ? errno : store::regular_file_error(seen.st_mode);
    if (refused != 0) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

// The flushed copy of the running executable with its mode, so that it runs as the running one could.
Result<void> give_mode(const fs::path& file, mode_t mode) {
    const os::Fd fd(open_regular(file));
    if (!fd) return fail(os::error_text(errno));
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return fail(os::error_text(errno));
    return ok();
}

// A whole copy of the running executable with its mode, made beside it under its temporary name (on the disk
// before it is used) and then renamed to `to`: `to` never holds part of a file.
Result<void> copy_beside(const fs::path& exe, const fs::path& to, mode_t mode) {
    const fs::path beside = store::temporary_path(exe);
    auto copied = store::copy_flushed(exe, beside, {.most_bytes = store::not_read_back});
    if (copied) copied = give_mode(beside, mode);
    if (copied && ::rename(beside.c_str(), to.c_str()) != 0) copied = fail(os::error_text(errno));
    if (!copied) ::unlink(beside.c_str());
    return copied;
}

// How the running version came to be under the old copy's name.
enum class Kept {
    beside,  // a second name or a whole copy: it still stands at the executable's path as well
    no_copy  // it may be run but not read here, so no copy of it can be made: it must move instead
};

// The running version under the old copy's name, while it keeps its own place until the new one replaces it:
// a second name of the same file, or, where that is refused (a file system without such names, an executable
// of another user where only owners may make them), a whole copy. An executable this user may run but not read
// gets neither, and is left as it was.
Result<Kept> keep_old_copy(const fs::path& exe, const fs::path& old, mode_t mode) {
    if (::link(exe.c_str(), old.c_str()) == 0) return Kept::beside;
    {
        const os::Fd readable(::open(exe.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!readable && (errno == EACCES || errno == EPERM)) return Kept::no_copy;
    }
    if (auto copied = copy_beside(exe, old, mode); !copied) return copied.failure();
    return Kept::beside;
}

// The new version put at `target` in one step: moved there when it lies on the same file system, else copied beside
// the executable first (from the descriptor it was opened by, never by name), held to the signed size and digest
// through the descriptor of the very file that then takes the name, and given the running executable's mode through
// it. Whenever the process is stopped, that path holds what it held before or the new file, whole and ready to run;
// the folder is flushed so that the rename lasts through a power cut. Gives that descriptor, held, so that what the
// name refers to once the swap is done can be proven to be the file checked. Nothing when the download is not the
// signed file, or not a file at all (whatever but a folder stands at its name goes as itself: a link as a link, a
// named pipe or a socket never opened): nothing was put at `target`, and the download is gone.
Result<std::optional<os::Fd>> place_new_version(const fs::path& verified, const fs::path& target, const fs::path& exe,
                                                mode_t mode, const release::Bundle& bundle,
                                                const InstallTiming& timing) {
    using Placed = std::optional<os::Fd>;
    os::Fd download(open_regular(verified));
    if (!download) {
        const int error = errno;
        if (error != ELOOP && error != EINVAL && error != EISDIR && error != ENXIO) return fail(os::error_text(error));
        ::unlink(verified.c_str());
        return Placed{};
    }
    const fs::path beside = store::temporary_path(exe);
    ::unlink(beside.c_str());  // what an earlier process of this number left there
    os::Fd held;
    const bool copied = ::rename(verified.c_str(), beside.c_str()) != 0;
    if (copied) {
        // Another file system: the copy is what takes the place, and it is checked itself.
        if (auto written = store::copy_flushed(download.get(), beside, {.most_bytes = store::not_read_back}); !written)
            return written.failure();
        held = os::Fd(open_regular(beside));
        if (!held) {
            const int error = errno;
            ::unlink(beside.c_str());
            return fail(os::error_text(error));
        }
    } else {
        held = std::move(download);
    }
    // Checked before the mode is given, which may keep this user from reading the file by its name; the descriptor
    // opened before goes on reading it.
    if (!holds_signed(held.get(), bundle)) {
        ::unlink(beside.c_str());
        if (copied) ::unlink(verified.c_str());
        return Placed{};
    }
    if (::fchmod(held.get(), mode) != 0 || ::fsync(held.get()) != 0) {
        const int error = errno;
        ::unlink(beside.c_str());
        return fail(os::error_text(error));
    }
    if (timing.before_placing) timing.before_placing(beside);
    if (::rename(beside.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(beside.c_str());
        return fail(os::error_text(error));
    }
    store::flush_folder(exe.parent_path());
    if (copied) ::unlink(verified.c_str());
    return Placed{std::move(held)};
}

// The swap of a running file that cannot be copied: the new version is made ready whole under the old copy's
// name, then the two names are exchanged in one step, so that the running file moves to the old copy's name as
// the new one takes its place. Stopped at any moment, the executable's path holds the running version (up to the
// exchange) or the new one (from it), and the old copy's name nothing, the new version or the running one. A file
// system that cannot exchange two names is refused rather than leave the path empty between two renames. On a
// failure, or a download that is not the signed file, the running version is where it was, and nothing is left
// under the old copy's name. Gives the new version's descriptor, as place_new_version does.
Result<std::optional<os::Fd>> exchange_in_new_version(const fs::path& verified, const fs::path& exe,
                                                      const fs::path& old, mode_t mode, const release::Bundle& bundle,
                                                      const InstallTiming& timing) {
    auto ready = place_new_version(verified, old, exe, mode, bundle, timing);
    if (!ready || !*ready) return ready;
    if (::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, exe.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        ::unlink(old.c_str());
        return fail(os::error_text(error));
    }
    store::flush_folder(exe.parent_path());
    return ready;
}

}  // namespace

bool names_a_release_file(std::string_view file) {
    return !file.empty() && file.find('/') == std::string_view::npos && file.find('\\') == std::string_view::npos &&
           file.find("..") == std::string_view::npos;
}

namespace {

// The names a download is kept under: a release file's name with ".part" or ".verified" appended.
bool names_a_download(std::string_view name) {
    for (const std::string_view suffix : {std::string_view(".part"), std::string_view(".verified")}) {
        if (name.ends_with(suffix)) return names_a_release_file(name.substr(0, name.size() - suffix.size()));
    }
    return false;
}

// Starts the new version and waits for its start marker. False when it could not be started, ended before
// any marker was there, or did not announce itself in time (it is then ended).
bool hand_over(const InstallJob& job, const InstallTiming& timing) {
    auto child = os::spawn_watched(job.exe, {"--update-token", job.token});
    if (!child) return false;
    for (int poll = 0; poll < timing.marker_polls; ++poll) {
        if (exists_at(job.marker)) {
            ::unlink(job.marker.c_str());
            child->let_go();
            return true;
        }
        if (child->has_ended() == os::ChildState::ended) return false;
        pause(timing.marker_pause);
    }
    child->terminate();
    return false;
}

}  // namespace

DigestCheck file_digest_matches(const fs::path& path, const release::Bundle& bundle) {
    // Judged by its size first: a file far too long is never read into memory.
    const auto bytes = store::read_store_file(path, bundle.size);
    if (!bytes || !*bytes || (*bytes)->size() != bundle.size) return DigestCheck::size;
    return release::sha256_hex(**bytes) == bundle.sha256 ? DigestCheck::match : DigestCheck::digest;
}

fs::path old_copy_path(const fs::path& exe) {
    fs::path old = exe;
    old += ".old";
    return old;
}

fs::path install_lock_folder(const fs::path& exe) {
    const fs::path folder = exe.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

Result<std::optional<store::LockFile>> try_install_lock(const fs::path& exe) {
    // The folder itself, which every user who may install into it may open for reading: a lock file there would be
    // made with its maker's umask, and one another user may neither read nor write would shut every later install
    // out. A folder cannot be a pipe or a device, so the open never waits and acts on nothing.
    const fs::path folder = install_lock_folder(exe);
    os::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail("cannot open " + folder.string() + ": " + os::error_text(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<store::LockFile>{};
        return fail("cannot lock " + folder.string() + ": " + os::error_text(errno));
    }
    return std::optional<store::LockFile>(store::LockFile(std::move(fd), folder));
}

Result<void> roll_back(const fs::path& exe, const fs::path& old, const InstallTiming& timing) {
    // Where the system replaces a file in one rename, the executable's path never stands empty. When both names
    // are still the one running file (the new one never took its place), the rename leaves both: the old copy's
    // name goes.
    if (::rename(old.c_str(), exe.c_str()) == 0) {
        if (exists_at(old)) ::unlink(old.c_str());
        store::flush_folder(exe.parent_path());
        return ok();
    }
    int last_error = 0;
    bool removed = false;
    for (int attempt = 0; attempt < timing.put_back_tries; ++attempt) {
        if (::unlink(exe.c_str()) == 0 || errno == ENOENT) {
            removed = true;
            break;
        }
        last_error = errno;
        pause(timing.put_back_pause);
    }
    if (!removed) return fail(put_back_failed(last_error));
    for (int attempt = 0; attempt < timing.put_back_tries; ++attempt) {
        if (::rename(old.c_str(), exe.c_str()) == 0) {
            store::flush_folder(exe.parent_path());
            return ok();
        }
        last_error = errno;
        pause(timing.put_back_pause);
    }
    return fail(put_back_failed(last_error));
}

Result<void> install_update(const InstallJob& job, const InstallTiming& timing) {
    if (!exists_at(job.verified)) return fail(job.verified.string() + " is not there");

    const fs::path old = old_copy_path(job.exe);
    if (exists_at(old) && ::unlink(old.c_str()) != 0) return fail(said::update_in_use);

    // The mode is taken from the running file itself, not assumed: the new version runs as the old one could.
    struct stat running {};
    if (::stat(job.exe.c_str(), &running) != 0) return fail(said::update_in_use);
    const mode_t mode = running.st_mode & 07777;
    const auto kept = keep_old_copy(job.exe, old, mode);
    if (!kept) return fail("cannot keep the running version as " + old.string() + ": " + kept.error());

    // The download is held to the signed size and digest as it is made ready beside the executable, before it is
    // given the running executable's mode, which may keep this user from reading it.
    os::Fd placed;
    if (*kept == Kept::no_copy) {
        // Nothing has moved unless the exchange succeeded: there is nothing to put back.
        auto exchanged = exchange_in_new_version(job.verified, job.exe, old, mode, job.bundle, timing);
        if (!exchanged) return fail("cannot put the new version in place: " + exchanged.error());
        if (!*exchanged) return fail(said::update_digest);
        placed = std::move(**exchanged);
    } else {
        auto moved = place_new_version(job.verified, job.exe, job.exe, mode, job.bundle, timing);
        if (!moved) {
            static_cast<void>(roll_back(job.exe, old, timing));
            return fail("cannot put the new version in place: " + moved.error());
        }
        if (!*moved) {
            // The running file never left its place: only the old copy's name goes.
            ::unlink(old.c_str());
            return fail(said::update_digest);
        }
        placed = std::move(**moved);
    }

    // What the executable's path refers to now is proven to be the file checked, and to hold the signed bytes still:
    // a file put at one of its names, or written into, since its check is never started, and the running version
    // goes back in its place.
    if (!store::names_open_file(job.exe, placed.get()) || !holds_signed(placed.get(), job.bundle)) {
        if (auto back = roll_back(job.exe, old, timing); !back) return back;
        return fail(said::update_digest);
    }
    placed.close();

    if (hand_over(job, timing)) return ok();
    if (auto back = roll_back(job.exe, old, timing); !back) return back;
    return fail(said::update_rolled_back);
}

void remove_leftovers(const fs::path& exe, const fs::path& updates) {
    store::remove_abandoned_temporaries(exe);
    // The folder itself, never what a link in its place points at: the downloads are removed relative to it, so
    // nothing outside the data folder goes whatever is renamed meanwhile.
    const os::Fd folder(::open(updates.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return;
    for (const std::string& name : os::names_in(folder.get()).names) {
        // Whatever stands at a download's name but a folder goes as itself: a link is removed as a link (what it
        // points at is untouched), a named pipe is never opened. A folder of such a name is not ours, and stays.
        struct stat info {};
        if (!names_a_download(name) || ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(info.st_mode))
            continue;
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
}

Result<std::string> download_url(std::string_view source, std::string_view href) {
    if (href.empty() || href.front() != '/' || href.starts_with("//")) return fail(said::update_no_file);
    auto parsed = boost::urls::parse_uri_reference(source);
    if (!parsed) return fail(std::string(source) + " is not a URL");
    if (!parsed->has_scheme()) return fail("the update source has no scheme");
    if (!parsed->has_authority()) return fail("the update source has no host");
    std::string scheme(parsed->scheme());
    if (text::equals_ignoring_ascii_case(scheme, "http") || text::equals_ignoring_ascii_case(scheme, "https"))
        scheme = text::ascii_lower(scheme);
    return scheme + "://" + std::string(parsed->encoded_authority()) + std::string(href);
}

}  // namespace pellora::install
