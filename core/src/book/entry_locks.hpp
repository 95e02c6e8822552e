#pragma once
// Each entry's own lock, across processes and threads: a change of an entry's password (a save, a delete, a move
// between stores, an import's new or replaced entry, the making of what a record owes) holds the lock of the
// entry's id across that entry's credential-store and vault calls, so that no other change of the same entry comes
// between its steps. One order in every process: the entry locks first, then addressbook.json.lock, then
// vault.json.lock and the vault slot, then the pin files. The credential store is opened (its prompt answered)
// before an entry's lock is taken: no prompt waits under it.
//
//   auto locks = book::lock_entries(book_path, {id});   // said::book_busy past store::lock_wait_limit
//   if (!locks) return locks.failure();                 // nothing held
//   … the entry's credential-store calls, the book's lock for the file writes only, …
//   // released when `locks` goes (or by release)
//
// All the entries share one lock file beside the book, addressbook.entries.lock, opened as every lock file is
// (store::open_lock_file: no link followed, no wait in open, a regular file only), created empty and never written
// or deleted. An id is one byte of it, at an offset drawn from a hash of the id over 2^20 bytes (the same in every
// version of the program: launchers of different versions share a data folder). Two ids on one byte only take
// turns. The byte is locked with an open-file-description lock (fcntl F_OFD_SETLK): it belongs to the descriptor,
// not to the process as a classic fcntl lock does, so two holders in one process (two threads, each with its own
// descriptor) exclude each other, closing another descriptor of the same file releases nothing, and a holder that
// ends (a kill included) releases every byte it held. One descriptor holds any number of ids.
//
// A take of many ids locks their bytes in ascending order, so that two holders never wait on each other in a
// circle; each byte is tried without blocking and again after a short sleep, up to the bound: past it the whole
// take is refused with the caller's sentence and nothing of it is held. A file system that refuses locks answers
// with the system's reason ("cannot lock …: No locks available").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "os/fd.hpp"
#include "result/result.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"

namespace pellora::book {

// The entries' lock file beside the book: addressbook.entries.lock for addressbook.json.
std::filesystem::path entry_locks_path(const std::filesystem::path& book_path);

// The byte of the lock file that stands for the id: FNV-1a (64 bits) of its bytes, folded to 20 bits. Never
// changed: every version that shares a data folder must lock the same byte for the same id. Two entries share a byte,
// and take turns, about one time in a million: an import holding the locks of a thousand entries for minutes of
// credential-store calls leaves every other entry free but one in a thousand.
inline constexpr std::uint64_t entry_lock_bytes = std::uint64_t{1} << 20;
// The kernel keeps a file's byte locks in one list that every new lock walks, so a take costs the square of the
// separate ranges it holds (10,000 scattered bytes take more than a second: bench/entry_locks). A take of more
// bytes than this locks the smallest gaps between them too, so that it holds no more ranges than this: what it
// costs stays small, and the gaps it holds only make the entries in them take turns with it (an import of 10,000
// entries holds about a fifth of the file, in 0.1 s: bench/entry_locks).
inline constexpr std::size_t most_ranges_in_a_take = 4096;
std::uint64_t entry_lock_offset(std::string_view id);

// The locks of some entries, held by one descriptor of the lock file. Movable, not copyable; whatever it holds is
// released when it goes.
class EntryLocks {
public:
    EntryLocks() = default;
    explicit EntryLocks(std::filesystem::path book_path) : path_(entry_locks_path(book_path)) {}
    EntryLocks(EntryLocks&&) noexcept = default;
    EntryLocks& operator=(EntryLocks&&) noexcept = default;

    // The locks of these ids taken (those this holder has already are kept as they are), waited for up to `limit`
    // in all (less when the thread's store::WaitBudget has less left) while another holder has one; past it, refused
    // with `busy` and none of this call's taken. Past most_ranges_in_a_take the bytes between them are held too, until
    // this holder lets go of everything. Refused with "cannot open {}: {}" / "cannot lock {}: {}" when the file cannot
    // be opened or locked.
    Result<void> take(const std::vector<std::string>& ids, std::string_view busy = said::book_busy,
                      std::chrono::milliseconds limit = store::lock_wait_limit);
    // The lock of one id taken now, without waiting: false when another holder has it.
    Result<bool> try_take(std::string_view id);
    // Whether this holder has the id's lock.
    bool holds(std::string_view id) const;
    // The id's lock let go (its byte, once no other id this holder has shares it).
    void release(std::string_view id);
    // Everything let go.
    void release_all();

    const std::filesystem::path& path() const { return path_; }

private:
    Result<void> open();
    Failure cannot_lock(int error) const;
    // Locks or unlocks the bytes from `first` to `last`: 0, or the error number.
    int lock_bytes(std::uint64_t first, std::uint64_t last, bool lock);
    // The ranges a take of these bytes (ascending, none held yet) locks: at most most_ranges_in_a_take, the
    // smallest gaps filled, never one with a byte this holder has (undoing the take must not let go of it).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_for(const std::vector<std::uint64_t>& bytes) const;

    // Told to ThreadSanitizer (store/lock_report.hpp) when the holder goes from holding nothing to holding something,
    // and back: the file's one lock, shared, since holders of other entries hold it at the same time. The order of
    // the entries' locks among themselves (ascending within a take) is the holders' own; what it tells is their
    // order against every other lock file and mutex.
    store::LockReport::Mutex tell_taking(unsigned how);
    void tell_taken(store::LockReport::Mutex told, unsigned how, bool taken);

    std::filesystem::path path_;
    os::Fd fd_;
    store::LockReport reported_;  // after fd_: let go, as told, before the descriptor closes
    std::map<std::string, std::uint64_t, std::less<>> held_;  // id -> its byte
    std::map<std::uint64_t, int> bytes_;                      // byte -> how many held ids stand on it
};

// A new holder with the locks of these ids, as EntryLocks::take takes them.
Result<EntryLocks> lock_entries(const std::filesystem::path& book_path, const std::vector<std::string>& ids,
                                std::string_view busy = said::book_busy,
                                std::chrono::milliseconds limit = store::lock_wait_limit);

}  // namespace pellora::book
