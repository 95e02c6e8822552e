#include "install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <string_view>
#include <thread>

#include "os/error.hpp"
#include "os/spawn.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "text/ascii.hpp"

namespace pellora::install {
namespace {

namespace fs = std::filesystem;

// The whole file when it holds exactly `size` bytes; else the system's words for why it could not be read, or
// that it holds another number. Its length is asked first, so a file far too long is never read into memory.
Result<std::string> read_exactly(const fs::path& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os::error_text(errno));
    auto holds = [size](std::uint64_t bytes) {
        return fail("it holds " + std::to_string(bytes) + " bytes, not " + std::to_string(size));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(os::error_text(error));
    }
    if (static_cast<std::uint64_t>(info.st_size) != size) {
        ::close(fd);
        return holds(static_cast<std::uint64_t>(info.st_size));
    }
    // One byte of room beyond the size: a file that grew meanwhile shows as too long.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (error != 0) return fail(os::error_text(error));
    if (done != size) return holds(done);
    bytes.resize(done);
    return bytes;
}

bool exists_at(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void pause(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }

std::string put_back_failed(int error_number) {
    return std::string(said::update_rolled_back) + " - and putting it back failed: " + os::error_text(error_number);
}

// The flushed new file with the running executable's mode, so that it runs as the old one could.
Result<void> give_mode(const fs::path& file, mode_t mode) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(os::error_text(errno));
    int err = 0;
    if (::fchmod(fd, mode) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err) return fail(os::error_text(err));
    return ok();
}

// Makes the new file ready beside the executable: moved there, or, from another file system, copied there
// through the store's writer of temporary files (on the disk before it is used).
Result<void> make_ready_beside(const fs::path& verified, const fs::path& beside, std::uint64_t size, bool& copied) {
    copied = ::rename(verified.c_str(), beside.c_str()) != 0;
    if (!copied) return ok();
    auto bytes = read_exactly(verified, size);
    if (!bytes) return fail(bytes.error());
    return store::write_flushed(beside, *bytes);
}

// Puts the new file at the executable's path in one step: made ready beside it with the running executable's
// mode, then renamed over it. Whenever the process is stopped, that path holds the old file or the new one,
// whole and ready to run.
Result<void> place_new_version(const fs::path& verified, const fs::path& exe, mode_t mode, std::uint64_t size) {
    const fs::path beside = store::temporary_path(exe);
    ::unlink(beside.c_str());  // what an earlier process of this number left there
    bool copied = false;
    auto ready = make_ready_beside(verified, beside, size, copied);
    if (ready) ready = give_mode(beside, mode);
    if (ready && ::rename(beside.c_str(), exe.c_str()) != 0) ready = fail(os::error_text(errno));
    if (!ready) {
        ::unlink(beside.c_str());
        return ready;
    }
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
    const auto bytes = read_exactly(path, bundle.size);
    if (!bytes) return DigestCheck::size;
    return release::sha256_hex(*bytes) == bundle.sha256 ? DigestCheck::match : DigestCheck::digest;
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
        if (::rename(old.c_str(), exe.c_str()) == 0) return ok();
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
    // The running version gets its second name as the old copy and keeps its place until the new one replaces
    // it; only a file system without such names moves it away first.
    if (::link(job.exe.c_str(), old.c_str()) != 0 && ::rename(job.exe.c_str(), old.c_str()) != 0)
        return fail(said::update_in_use);

    if (auto placed = place_new_version(job.verified, job.exe, running.st_mode & 07777, job.bundle.size); !placed) {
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
