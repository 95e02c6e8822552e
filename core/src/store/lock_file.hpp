#pragma once
// Lock files that serialise read-modify-write cycles of a store file between processes and threads.
//
//   auto lock = store::lock_store_file(data / "addressbook.json", said::book_busy);   // addressbook.json.lock
//   if (!lock) return lock.failure();   // "cannot create/open/lock {}: {}", or the busy sentence
//   … read the file again, change it, store::write_atomically(…) …
//   // the lock is released when `lock` goes out of scope (there is no unlock call)
//
// Each call opens the lock file afresh and takes flock(LOCK_EX) on that descriptor, so it excludes every
// other holder, another thread of this process included. The lock is not re-entrant: a holder that asks for
// the same lock again waits for itself, up to the limit. Lock files are created empty and never written or deleted.
//
// No wait is without bound: a lock another holder keeps past lock_wait_limit is refused with the caller's
// sentence saying so (the holder may be a launcher waiting on something that never ends, or stopped), and a
// command waiting for it ends within that time, so a window closed meanwhile does too.
//
// Only a regular file is a lock file: a named pipe, a link, a socket, a device or a folder in its place is
// refused at once with "cannot open {}: {}", never waited on and never followed outside the data folder.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "os/fd.hpp"
#include "result/result.hpp"
#include "store/lock_report.hpp"

namespace pellora::store {

// How long a lock another holder keeps is waited for. A holder takes every lock file it writes under before its
// first write, never waits for a person while it holds one (the credential store is opened, and its prompt
// answered, before), and writes one file of at most tens of megabytes and flushes it, with a few calls to the
// credential store that never prompt: a few seconds at most on a slow, busy disk. The rest is margin; a refusal
// past it only asks for a retry.
inline constexpr std::chrono::milliseconds lock_wait_limit{15000};

// One bound for all the lock waits of a command, however many locks and rounds it takes: while a WaitBudget lives on
// a thread, every lock that thread waits for (lock files and entry locks) waits at most what is left of it, and
// what each wait spends on another holder is gone for the waits after it, so that a command another process keeps
// from a lock is refused within one wait's bound in all, not one per take. Only time spent waiting for another
// holder counts: a lock taken at its first try spends nothing, and the command's own work under its locks (the
// credential store's calls of a long import) none either. Once it is spent, a take is one try, never a wait. A
// budget made inside another is held to the outer's too.
//
//   store::WaitBudget waits;   // at the start of the command's work, on the thread that does it
//   … every take_lock, lock_store_file, lock_vault_file, book::EntryLocks::take of the command …
class WaitBudget {
public:
    explicit WaitBudget(std::chrono::milliseconds bound = lock_wait_limit);
    ~WaitBudget();
    WaitBudget(const WaitBudget&) = delete;
    WaitBudget& operator=(const WaitBudget&) = delete;

    // How long a wait beginning now may last on this thread: `limit`, or what its budgets have left if less.
    static std::chrono::steady_clock::duration allowed(std::chrono::steady_clock::duration limit);
    // What a wait spent on another holder, taken from this thread's budgets.
    static void spend(std::chrono::steady_clock::duration waited);

private:
    std::chrono::steady_clock::duration left_;
    WaitBudget* outer_;
};

class LockFile {
public:
    // Closing the descriptor, when the lock file goes, is what releases the flock. `reported` is the lock as told to
    // ThreadSanitizer (store/lock_report.hpp), told as let go just before.
    LockFile(os::Fd fd, std::filesystem::path path, LockReport reported = {})
        : fd_(std::move(fd)), path_(std::move(path)), reported_(std::move(reported)) {}

    const std::filesystem::path& path() const { return path_; }

private:
    os::Fd fd_;
    std::filesystem::path path_;
    LockReport reported_;  // after fd_: let go, as told, before the descriptor closes
};

// The lock at the path, waited for up to `limit` (less when the thread's WaitBudget has less left) while another
// holder has it; past it, refused with `busy`.
Result<LockFile> take_lock(const std::filesystem::path& lock_path, std::string_view busy,
                           std::chrono::milliseconds limit = lock_wait_limit);

// The lock file beside a store file: its whole name with ".lock" appended. Creates missing folders first.
// `busy` is the refusal when another holder keeps it past lock_wait_limit.
Result<LockFile> lock_store_file(const std::filesystem::path& store_file, std::string_view busy);

// The vault's lock file: the vault path with its extension replaced by "json.lock" (vault.json.lock). Creates
// no folder: a missing data folder fails the open.
Result<LockFile> lock_vault_file(const std::filesystem::path& vault_file, std::string_view busy);

// A lock that is not waited for: nothing when another holder has it now. Creates no folder.
Result<std::optional<LockFile>> try_lock(const std::filesystem::path& lock_path);

// How a lock file is opened: made when it is missing (a lock that is taken), or only when it is there (a look
// at whether somebody else holds it).
enum class LockOpen { create, existing };

// The one way every lock of the program opens its file, the stores' and the session folders' alike: without
// waiting (a named pipe in its place would wait for a writer for ever), without following a link (the lock,
// or the file its open makes, would be outside the data folder), close-on-exec, and only a regular file
// (nothing else is looked into: a device is not even opened). `name` is taken in the open folder `folder_fd`,
// or in the current folder with AT_FDCWD. Gives the descriptor for flock, or -1 with errno set, as open does:
// ELOOP for a link, EISDIR for a folder, EINVAL for a named pipe, a socket or a device. A lock file there that this
// user may read but not write (another user's) is opened for reading: it locks all the same.
int open_lock_file(int folder_fd, const char* name, LockOpen how, mode_t mode = 0666);

// Where each lock lives (for tests and messages).
std::filesystem::path store_lock_path(const std::filesystem::path& store_file);
std::filesystem::path vault_lock_path(const std::filesystem::path& vault_file);

}  // namespace pellora::store
