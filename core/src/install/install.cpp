#include "install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <string_view>
#include <thread>

#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/spawn.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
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

// The flushed file with the running executable's mode, so that it runs as the old one could.
Result<void> give_mode(const fs::path& file, mode_t mode) {
    const os::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(os::error_text(errno));
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return fail(os::error_text(errno));
    return ok();
}

// A whole copy of `from` with the running executable's mode, made beside the executable under its temporary name
// (on the disk before it is used) and then renamed to `to`: `to` never holds part of a file.
Result<void> copy_beside(const fs::path& from, const fs::path& to, const fs::path& exe, mode_t mode) {
    const fs::path beside = store::temporary_path(exe);
    auto copied = store::copy_flushed(from, beside);
    if (copied) copied = give_mode(beside, mode);
    if (copied && ::rename(beside.c_str(), to.c_str()) != 0) copied = fail(os::error_text(errno));
    if (!copied) ::unlink(beside.c_str());
    return copied;
}

// The running version under the old copy's name, while it keeps its own place until the new one replaces it:
// a second name of the same file, or, where that is refused (a file system without such names, an executable
// of another user where only owners may make them), a whole copy.
Result<void> keep_old_copy(const fs::path& exe, const fs::path& old, mode_t mode) {
    if (::link(exe.c_str(), old.c_str()) == 0) return ok();
    return copy_beside(exe, old, exe, mode);
}

// Puts the new file at the executable's path in one step: moved there when it lies on the same file system, else
// copied beside it first, with the running executable's mode either way. Whenever the process is stopped, that
// path holds the old file or the new one, whole and ready to run; the folder is flushed so that the rename
// lasts through a power cut.
Result<void> place_new_version(const fs::path& verified, const fs::path& exe, mode_t mode) {
    const fs::path beside = store::temporary_path(exe);
    ::unlink(beside.c_str());  // what an earlier process of this number left there
    Result<void> placed = ok();
    const bool copied = ::rename(verified.c_str(), beside.c_str()) != 0;
    if (copied) {
        placed = copy_beside(verified, exe, exe, mode);
    } else {
        placed = give_mode(beside, mode);
        if (placed && ::rename(beside.c_str(), exe.c_str()) != 0) placed = fail(os::error_text(errno));
        if (!placed) ::unlink(beside.c_str());
    }
    if (!placed) return placed;
    store::flush_folder(exe.parent_path());
    if (copied) ::unlink(verified.c_str());
    return ok();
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
    if (auto kept = keep_old_copy(job.exe, old, mode); !kept)
        return fail("cannot keep the running version as " + old.string() + ": " + kept.error());

    if (auto placed = place_new_version(job.verified, job.exe, mode); !placed) {
        static_cast<void>(roll_back(job.exe, old, timing));
        return fail("cannot put the new version in place: " + placed.error());
    }

    if (file_digest_matches(job.exe, job.bundle) != DigestCheck::match) {
        if (auto back = roll_back(job.exe, old, timing); !back) return back;
        return fail(said::update_digest);
    }

    if (hand_over(job, timing)) return ok();
    if (auto back = roll_back(job.exe, old, timing); !back) return back;
    return fail(said::update_rolled_back);
}

void remove_leftovers(const fs::path& exe, const fs::path& updates) {
    store::remove_abandoned_temporaries(exe);
    std::error_code error;
    fs::directory_iterator folder(updates, error);
    for (; !error && folder != fs::directory_iterator(); folder.increment(error)) {
        const fs::path& path = folder->path();
        if (path.extension() != ".verified" && path.extension() != ".part") continue;
        ::unlink(path.c_str());  // a folder of that name is not a download, and stays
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
