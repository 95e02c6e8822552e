#include "book/leftover_passwords.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "book/book_file.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "os/error.hpp"
#include "store/atomic_write.hpp"
#include "store/read_file.hpp"

namespace pellora::book {
namespace {

// The kinds of the record's file (store::temporary_path): before the book goes in place, and from just before.
constexpr std::string_view unplaced_kind = "import";
constexpr std::string_view placed_kind = "placed";

// The kind of a record's copy being written to extend it: renamed over the record once complete.
constexpr std::string_view extending_kind = "record";

// Far beyond any record: a fresh id and its quotes for each of a million entries.
constexpr std::uint64_t most_record_bytes = 32u << 20;

// The books whose record this process holds now (an ImportRecord with its file written): a record named with this
// process's id is its own only then.
std::mutex held_mutex;
std::multiset<std::string> held_records;

void hold_record(const std::filesystem::path& book_path) {
    std::lock_guard lock(held_mutex);
    held_records.insert(book_path.string());
}
void let_go_record(const std::filesystem::path& book_path) {
    std::lock_guard lock(held_mutex);
    if (auto at = held_records.find(book_path.string()); at != held_records.end()) held_records.erase(at);
}
bool record_held(const std::filesystem::path& book_path) {
    std::lock_guard lock(held_mutex);
    return held_records.contains(book_path.string());
}

// The records of the kind that no running process holds: a dead process's, or a killed launcher's that had this
// process's id, unless this process holds its own record of the book now.
std::vector<std::filesystem::path> dead_records(const std::filesystem::path& book_path, std::string_view kind) {
    return store::abandoned_temporaries(book_path, kind, !record_held(book_path));
}

}  // namespace

Result<void> read_value(const json::Value& v, RecordedMove& out) {
    out = RecordedMove{};
    return json::read_record(v, "struct RecordedMove", {json::field("id", out.id), json::field("tag", out.tag)});
}

namespace {

Result<void> read_record_value(const json::Value& v, RecordedApply& out) {
    return json::read_record(v, "struct RecordedApply",
                             {json::field("folder", out.folder), json::field("fresh", out.fresh),
                              json::field("moved", out.moved)});
}

}  // namespace

std::string record_text(const RecordedApply& record) {
    json::Writer out;
    out.begin_object().member("folder", record.folder).key("fresh").begin_array();
    for (const std::string& id : record.fresh) out.string(id);
    out.end_array().key("moved").begin_array();
    for (const RecordedMove& move : record.moved)
        out.begin_object().member("id", move.id).member("tag", move.tag).end_object();
    out.end_array().end_object();
    return out.take();
}

Result<RecordedApply> record_from_text(std::string_view text) {
    return json::parse_as<RecordedApply>(text, read_record_value);
}

std::string folder_identity(const std::filesystem::path& book_path) {
    const std::filesystem::path folder = book_path.parent_path().empty() ? "." : book_path.parent_path();
    struct stat seen {};
    if (::stat(folder.c_str(), &seen) != 0) return {};
    return std::to_string(seen.st_dev) + ":" + std::to_string(seen.st_ino);
}

ImportRecord::ImportRecord(std::filesystem::path book_path, bool written)
    : book_path_(std::move(book_path)), written_(written) {
    if (written_) hold_record(book_path_);
}

Result<ImportRecord> ImportRecord::write(const std::filesystem::path& book_path, const RecordedApply& record) {
    if (record.fresh.empty() && record.moved.empty()) return ImportRecord(book_path, false);
    // A killed launcher's record at this name that could not be swept yet (its store refused) is never written
    // over: its fresh ids would be named by no record. One left once its book went in place names only former
    // copies, which may stay as strays should the rename before this book's own write take its name.
    const std::filesystem::path at = store::temporary_path(book_path, unplaced_kind);
    if (struct stat seen{}; ::lstat(at.c_str(), &seen) == 0)
        return fail("cannot write " + at.string() + ": " + os::error_text(EEXIST));
    if (auto written = store::write_flushed(at, record_text(record), {.most_bytes = most_record_bytes}); !written)
        return written.failure();
    ImportRecord made(book_path, true);
    made.named_ = record;
    return made;
}

Result<void> ImportRecord::extend(const RecordedApply& more) {
    if (more.fresh.empty() && more.moved.empty()) return ok();
    if (!written_) {
        auto made = write(book_path_, more);
        if (!made) return made.failure();
        named_ = std::move(made->named_);
        written_ = std::exchange(made->written_, false);  // held here now, by the same book
        return ok();
    }
    RecordedApply whole = named_;
    whole.fresh.insert(whole.fresh.end(), more.fresh.begin(), more.fresh.end());
    whole.moved.insert(whole.moved.end(), more.moved.begin(), more.moved.end());
    if (whole.folder.empty()) whole.folder = more.folder;
    const std::filesystem::path copy = store::temporary_path(book_path_, extending_kind);
    if (auto written = store::write_flushed(copy, record_text(whole), {.most_bytes = most_record_bytes}); !written)
        return written.failure();
    if (::rename(copy.c_str(), at().c_str()) != 0) {
        const int err = errno;
        ::unlink(copy.c_str());
        return fail("cannot replace " + at().string() + ": " + os::error_text(err));
    }
    named_ = std::move(whole);
    return ok();
}

ImportRecord::ImportRecord(ImportRecord&& other) noexcept
    : book_path_(std::move(other.book_path_)),
      named_(std::move(other.named_)),
      written_(std::exchange(other.written_, false)),
      placed_(other.placed_),
      kept_(other.kept_) {}

ImportRecord::~ImportRecord() {
    if (!written_) return;
    if (!kept_) ::unlink(at().c_str());
    let_go_record(book_path_);  // a record kept is a dead one from here, for this process's next apply too
}

std::filesystem::path ImportRecord::at() const {
    return store::temporary_path(book_path_, placed_ ? placed_kind : unplaced_kind);
}

Result<void> ImportRecord::placing() {
    if (!written_) return ok();
    const std::filesystem::path from = at();
    const std::filesystem::path to = store::temporary_path(book_path_, placed_kind);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail("cannot replace " + to.string() + ": " + os::error_text(errno));
    placed_ = true;
    return ok();
}

void ImportRecord::not_placed() {
    if (!written_ || !placed_) return;
    const std::filesystem::path from = at();
    const std::filesystem::path to = store::temporary_path(book_path_, unplaced_kind);
    // Should it stay named as placed, its fresh ids are never swept: a password no entry uses, but none lost.
    if (::rename(from.c_str(), to.c_str()) == 0) placed_ = false;
}

namespace {

// The id's item removed, when there is one; false when the store refused (a locked keyring among them).
bool remove_leftover(Keepers keepers, const std::string& id) {
    return remove_password_in(keepers, Store::credman, id).ok();
}

enum class Swept { done, record_stays, store_refused };

Swept sweep_record(Keepers keepers, const Book& book, const std::unordered_set<std::string_view>& named,
                   const RecordedApply& record, bool placed) {
    if (!placed)
        for (const std::string& id : record.fresh)
            if (!named.contains(id) && !remove_leftover(keepers, id)) return Swept::store_refused;
    if (placed)
        for (const RecordedMove& move : record.moved) {
            const Entry* now = find_entry(book.entries, move.id);
            if (!now || now->store != Store::vault) continue;
            auto holds = keepers.vault.holds_tagged(move.id, move.tag);
            if (!holds) return Swept::record_stays;
            if (*holds && !remove_leftover(keepers, move.id)) return Swept::store_refused;
        }
    return Swept::done;
}

}  // namespace

bool leftover_records(const std::filesystem::path& book_path) {
    for (const std::string_view kind : {unplaced_kind, placed_kind, extending_kind})
        if (!dead_records(book_path, kind).empty()) return true;
    return false;
}

void remove_leftover_passwords(Keepers keepers, const Book& book) {
    // A copy cut short while a record was extended: the record it was to replace stands whole beside it.
    for (const auto& file : dead_records(book.path, extending_kind)) {
        struct stat seen {};
        if (::lstat(file.c_str(), &seen) == 0 && !S_ISDIR(seen.st_mode)) ::unlink(file.c_str());
    }
    std::unordered_set<std::string_view> named;
    named.reserve(book.entries.size());
    for (const Entry& entry : book.entries) named.insert(entry.id);
    const std::string here = folder_identity(book.path);
    for (const std::string_view kind : {unplaced_kind, placed_kind})
        for (const auto& file : dead_records(book.path, kind)) {
            struct stat seen {};
            if (::lstat(file.c_str(), &seen) != 0 || S_ISDIR(seen.st_mode)) continue;
            if (S_ISREG(seen.st_mode)) {
                auto bytes = store::read_store_file(file, most_record_bytes);
                if (!bytes) continue;
                auto record = *bytes ? record_from_text(**bytes) : Result<RecordedApply>(fail(""));
                if (record && !here.empty() && record->folder == here) {
                    const Swept swept = sweep_record(keepers, book, named, *record, kind == placed_kind);
                    if (swept == Swept::store_refused) return;
                    if (swept == Swept::record_stays) continue;
                }
            }
            ::unlink(file.c_str());  // anything else at the name (a link, a named pipe) was never one of these files
        }
}

}  // namespace pellora::book
