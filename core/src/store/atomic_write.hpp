#pragma once
// Replacing a file whole: readers see the complete old file or the complete new one, never a mix.
//
//   if (auto written = store::write_atomically(path, text, {.most_bytes = 16 << 20}); !written)
//       return written.failure();
//   store::write_atomically(vault, text, {.secret = true, .most_bytes = limit});   // mode 0600 (it holds secrets)
//
// The bytes go to a temporary file beside the target (its extension replaced by "tmp" and this process's id:
// settings.json -> settings.tmp812, known_units -> known_units.tmp812), are flushed to the disk, and the
// temporary file is renamed over the target; then the folder is flushed so that the rename itself lasts.
// A temporary file is alive exactly while its writer holds a flock on it: taken from before its first byte until
// it is renamed or removed. The temporary file is always made afresh (without following a link, without waiting,
// a regular file only): a regular file at its name that nobody holds is removed first, one that a live writer holds
// (a launcher of another pid namespace may have this process's id) is never written over, and this write takes
// another name (the same with a random suffix, settings.tmp812-5f0c…); anything else there (a link, a named pipe,
// a folder) is refused, never followed or waited on. Another user's file at its name is never removed either: this
// write takes another name. A file system that refuses locks refuses the write with its reason ("No locks
// available"), and the file made for it goes at once.
// Writes of one target are serialised inside this process; between processes use a lock file
// (store/lock_file.hpp) around the read-modify-write. A writer that holds the target's lock file says so
// (`under_lock`): the "tmp" files of the target whose lock is free (their writers killed in the middle of a
// write) are then removed, each under its own lock.
//
// Failures: "cannot create {folder}: {}", "cannot write {temporary file}: {}", "cannot replace {target}: {}",
// "cannot write {target}: " and said::past_read_limit.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "os/fd.hpp"
#include "result/result.hpp"

namespace pellora::store {

// The longest file a target's readers take. Every writer names it (there is no default): a store file is never
// written bigger than the program reads back.
struct ReadLimit {
    constexpr ReadLimit(std::uint64_t most) : bytes(most) {}
    std::uint64_t bytes;
};
// For a file that the program never reads back as a store (a release being put in place, checked by its digest).
inline constexpr ReadLimit not_read_back{UINT64_MAX};

struct WriteOptions {
    bool secret = false;      // the new file is readable by its owner alone (0600)
    bool under_lock = false;  // the caller holds the target's lock file
    // The temporary file's kind, the text before the process id in its extension. A writer whose temporary file is
    // a record for the next writer to read (what it was about to do) names a kind of its own: the sweep of
    // abandoned "tmp" files leaves it.
    std::string_view temporary = "tmp";
    // The longest file its readers take, which every writer gives. Longer bytes are refused before anything is
    // written: "cannot write {target}: " and said::past_read_limit; the file stays as it was, never made one that
    // cannot be read back.
    ReadLimit most_bytes;
};

Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes, WriteOptions options);

// The same, but never replacing a file that is there: true when the new file was put in place, false (and
// nothing written) when the target already exists. For files that must be made once and only once.
Result<bool> write_new_atomically(const std::filesystem::path& target, std::string_view bytes, WriteOptions options);

// A temporary file being written: made afresh and locked (flock) by this process until it is put in place or
// goes, so that a sweep in any process, in any pid namespace, leaves it. Dropped, it is removed (while still
// locked). Made by the writes below.
class Temporary {
public:
    Temporary(Temporary&& other) noexcept;
    Temporary& operator=(Temporary&&) = delete;
    ~Temporary();

    // Its name: the first name asked for, or another one when a live writer held that.
    const std::filesystem::path& path() const { return path_; }
    // Removed now (its lock held across the removal).
    void remove();
    // Closed, its lock let go, and the file left where it is: for a file that was put in place, or that its
    // caller guards from here. A late failure of the writes: "cannot write {file}: {}".
    Result<void> close();

    // The bytes written to a file made at `first` (or another name, when a live writer holds that) and flushed.
    static Result<Temporary> make_with_bytes(const std::filesystem::path& first, std::string_view bytes,
                                             WriteOptions options);

private:
    Temporary(os::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    template <typename Fill>
    static Result<Temporary> make(const std::filesystem::path& first, WriteOptions options, bool may_rename, Fill fill);
    friend Result<void> write_flushed(const std::filesystem::path&, std::string_view, WriteOptions);
    friend Result<void> copy_flushed(int, const std::filesystem::path&, WriteOptions);

    os::Fd fd_;  // its flock is what keeps the file alive for every sweep
    std::filesystem::path path_;
    bool done_ = false;  // placed, handed over or removed: the drop leaves the name alone
};

// write_atomically in two halves, for a caller that has the bytes before the file may be put in place (another
// file must be in place first) and would have them on the disk meanwhile:
//
//   store::SplitWrite write(target, options);        // this process's other writers of the target wait from here
//   if (auto flushed = write.write(bytes); !flushed) return flushed.failure();   // the temporary file flushed
//   if (auto placed = write.place(); !placed) return placed.failure();   // on the thread that made it
//
// write() may be called again before place(), and the last bytes written are the ones placed; place() gives
// the failure of the last write() when that failed. Dropped unplaced, written or not, the temporary file is
// removed and the target is as it was. The failures are write_atomically's.
class SplitWrite {
public:
    explicit SplitWrite(std::filesystem::path target, WriteOptions options);
    ~SplitWrite();
    SplitWrite(const SplitWrite&) = delete;
    SplitWrite& operator=(const SplitWrite&) = delete;

    Result<void> write(std::string_view bytes);
    Result<void> place();

private:
    std::filesystem::path target_;
    WriteOptions options_;
    std::shared_ptr<std::mutex> writer_lock_;
    std::unique_lock<std::mutex> one_writer_;
    std::optional<Temporary> temporary_;   // the last write's file, locked until it is placed or goes
    std::optional<Result<void>> written_;  // what write() gave, once it ran
    bool placed_ = false;
};

// For a caller that puts the file in place itself (a download checked first) and guards its name by a lock of its
// own: the bytes to that file, made afresh (a regular file there is removed only when nobody holds its lock, else
// "File exists"), flushed to the disk, the file closed and its lock let go. The failure is
// "cannot write {file}: {}".
Result<void> write_flushed(const std::filesystem::path& file, std::string_view bytes, WriteOptions options);

// write_flushed with the bytes of another file, streamed rather than held: `from` (a regular file) copied whole
// into `file`. The failures are "cannot read {from}: {}" (it cannot be opened, or is no regular file) and
// "cannot write {file}: {}".
Result<void> copy_flushed(const std::filesystem::path& from, const std::filesystem::path& file, WriteOptions options);

// The same from a file held open (one checked through that descriptor): its bytes from its start, whatever its name
// refers to meanwhile. The failure is "cannot write {file}: {}".
Result<void> copy_flushed(int from, const std::filesystem::path& file, WriteOptions options);

// The name this process's temporary file of a target of the given kind takes first.
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view kind = "tmp");

// The names of the target's temporary files of the given kind that stand in its folder, whoever wrote them and
// whether or not a writer still holds them: what may be left to sweep.
std::vector<std::filesystem::path> temporaries(const std::filesystem::path& target, std::string_view kind = "tmp");
// Removes the target's temporary files of the kind whose lock is free at once (their writers gone, whatever
// pid namespace they ran in), each while holding its lock and only when the name still refers to the file it
// locked. A live writer's file, another user's, and anything at such a name that is not a regular file, stay. Safe
// beside every writer in every process; a caller that holds the target's lock file knows that none is being made
// meanwhile.
void remove_abandoned_temporaries(const std::filesystem::path& target, std::string_view kind = "tmp");

// Flushes the folder itself to the disk, so that a rename or removal inside it lasts through a power cut. A folder
// that cannot be flushed (some file systems refuse) only weakens that, and is not reported.
void flush_folder(const std::filesystem::path& folder);

}  // namespace pellora::store
