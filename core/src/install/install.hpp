#pragma once
// Putting a verified release in place of the running executable, handing over to it, and putting the running
// version back when the new one does not announce itself.
//
//   auto lock = install::try_install_lock(exe);   // held to the end; nothing: another install holds it
//   if (install::file_digest_matches(part, bundle) != install::DigestCheck::match) … refuse, remove the part …
//   auto installed = co_await runtime.blocking([job] { return install::install_update(job); });
//   if (!installed) co_return installed.failure();   // the running executable is as it was (or says why not)
//
// The hand-over: the new version is started as `<executable> --update-token <token>` with this process's
// standard streams, folder and environment, and announces itself by creating the file "started-<token>" in
// the folder "updates" of the data folder, which it finds beside its executable as the old version did.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "release/release.hpp"
#include "result/result.hpp"
#include "store/lock_file.hpp"

namespace pellora::install {

// How a file compares with the size and digest that were signed for a release.
enum class DigestCheck { match, size, digest };

// Reads the file back from disk; a file that cannot be read counts as the wrong size.
DigestCheck file_digest_matches(const std::filesystem::path& path, const release::Bundle& bundle);

// The waits of the hand-over and of the roll back. Tests shorten them; the product uses the defaults.
struct InstallTiming {
    int marker_polls = 120;  // looks for the start marker, about 30 s in all
    std::chrono::milliseconds marker_pause{250};
    int put_back_tries = 40;  // per step of the roll back, about 10 s of pauses
    std::chrono::milliseconds put_back_pause{250};
    // For tests that act where another process of the user could: called once the new version has been checked
    // and given its mode, just before the rename that puts it in place, with the name it has then. The product
    // has none.
    std::function<void(const std::filesystem::path& checked)> before_placing;
};

struct InstallJob {
    std::filesystem::path exe;       // the running executable, as read once at start
    std::filesystem::path verified;  // the download, its size and digest already confirmed
    release::Bundle bundle;          // only size and sha256 are read here
    std::string token;               // 32 lower-case hex digits
    std::filesystem::path marker;    // "updates/started-<token>" in the data folder
};

// The previous version's place beside the executable: its path with ".old" appended.
std::filesystem::path old_copy_path(const std::filesystem::path& exe);

// The install lock of an executable: a flock on the folder that holds it, opened for reading, held by an install
// from its first step to its end, whatever data folder its launcher uses, so that two launchers of one program (a
// portable data folder and the per-user one, or two users sharing a program folder) never install into it at once.
// Every installer locks that one folder, whoever made or may write what lies in it, whatever each user's umask: no
// lock file is made whose mode could shut another user out. Nothing when another install holds it now; a folder that
// cannot be opened or locked is refused with "cannot open {}: {}" or "cannot lock {}: {}", and no install can be
// made there.
Result<std::optional<store::LockFile>> try_install_lock(const std::filesystem::path& exe);

// The folder whose flock is the executable's install lock (for tests and messages).
std::filesystem::path install_lock_folder(const std::filesystem::path& exe);

// Swaps the verified file in, starts it and waits for its start marker; on any failure after the swap the
// running version is put back. The file is held to the signed size and digest once more as it is made ready beside
// the executable, before it is given the running executable's mode (which may keep this user from reading it); a
// file that is not the signed one never takes the executable's place. The running version gets the old copy's name
// beside its own, and the new file, made ready beside the executable (moved there, or copied there from another file
// system), replaces it in one rename: stopped at any moment, the executable's path holds one of the two versions whole.
// Where the old copy cannot be a second name of the running file, it is a whole copy of it; where the running file may
// be run but not read, so that it cannot be copied either, the new version is made ready under the old copy's name and
// the two names are exchanged in one step. The file put in place is held open from its check until the swap is done,
// and is then proven to be what the executable's path refers to and to hold the signed bytes still: a file put at one
// of its names, or written into, after its check is never started, the running version is put back and the answer
// is the digest's sentence. Nothing at the download's name is opened in a way that waits: a link, a named pipe or a
// socket there is refused as no signed file and removed as itself. Only for a caller holding the executable's install
// lock (try_install_lock): the old copy of an install under way is never removed by another. Blocking: run it as a
// job of the blocking pool.
Result<void> install_update(const InstallJob& job, const InstallTiming& timing = {});

// Removes whatever lies at the executable's path and moves the old copy back there, each step retried.
Result<void> roll_back(const std::filesystem::path& exe, const std::filesystem::path& old,
                       const InstallTiming& timing = {});

// A release's file name as the install takes it: one name inside the updates folder, never a path out of it.
bool names_a_release_file(std::string_view file);

// What installs that were killed left behind, removed: the temporary files beside the executable of processes
// that no longer run, and every download in the updates folder (its part and verified files, whatever release
// they were of: whatever stands at a name the install gives its downloads, but a folder; a link goes as a link and
// a named pipe is never opened). An updates folder that is a link is not the data folder's own, and is left alone. Only
// for a caller holding both install locks, the executable's and the data folder's, so that no install under way loses
// its download or its copy.
void remove_leftovers(const std::filesystem::path& exe, const std::filesystem::path& updates);

// The download address of a release: the source's scheme and authority with the href as path. The href must be
// a path on the source's own host.
Result<std::string> download_url(std::string_view source, std::string_view href);

}  // namespace pellora::install
