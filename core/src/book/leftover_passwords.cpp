/*
 * Records on disk which credential-store passwords an import may leave behind, and removes those
 * that a stopped import did leave. ImportRecord writes the record, renames it around the moment
 * the book goes in place, and unlinks it when destroyed unless it is kept. The sweep later reads
 * abandoned records, and the kind in a file's name decides what it may remove: fresh ids the book
 * does not name before placing, the old items of moved entries after it. A record outlives its
 * sweep whenever a store could not answer.
 */
#include "book/leftover_passwords.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Far beyond any record: a fresh id and its quotes for each of a million entries.
constexpr std::uint64_t most_record_bytes = 32u << 20;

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

// The member names must match those in read_record_value, which reads this text back. One fresh id
// "a" and no moves gives an object with "folder", "fresh" holding "a", and an empty "moved".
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

// Device and inode, so device 2049 and inode 131 give "2049:131": a renamed folder keeps its
// identity, a copy of it gets another. A bare file name has no parent path and stands for the
// current folder. Empty when the folder cannot be examined.
std::string folder_identity(const std::filesystem::path& book_path) {
    const std::filesystem::path folder = book_path.parent_path().empty() ? "." : book_path.parent_path();
    struct stat seen {};
    if (::stat(folder.c_str(), &seen) != 0) return {};
    return std::to_string(seen.st_dev) + ":" + std::to_string(seen.st_ino);
}

Result<ImportRecord> ImportRecord::write(const std::filesystem::path& book_path, const RecordedApply& record) {
    // Nothing to sweep means no file: with written_ false, placing, not_placed and the destructor
    // all do nothing.
    if (record.fresh.empty() && record.moved.empty()) return ImportRecord(book_path, false);
    ImportRecord made(book_path, true);
    // The size limit is the one the sweep reads with; the two must stay equal, or a record could
    // be written that the sweep cannot read.
    if (auto written = store::write_flushed(made.at(), record_text(record), {.most_bytes = most_record_bytes});
        !written) {
        made.written_ = false;  // the writer took its cut file with it
        return written.failure();
    }
    return made;
}

// The source gives up written_, so its destructor does not unlink the file that now belongs to
// this object.
ImportRecord::ImportRecord(ImportRecord&& other) noexcept
    : book_path_(std::move(other.book_path_)),
      written_(std::exchange(other.written_, false)),
      placed_(other.placed_),
      kept_(other.kept_) {}

ImportRecord::~ImportRecord() {
    if (written_ && !kept_) ::unlink(at().c_str());
}

// Follows placed_, so the flag may change only after a rename has succeeded; otherwise the
// destructor would unlink a name the file does not have.
std::filesystem::path ImportRecord::at() const {
    return store::temporary_path(book_path_, placed_ ? placed_kind : unplaced_kind);
}

// Must come before the book is replaced: from then on the book may name the fresh ids, and a
// record still of the unplaced kind would let a sweep judge them by an older reading of the book.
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

// What becomes of the record's file: done lets it be unlinked, record_stays keeps it and goes on
// to the next, store_refused keeps it and ends the whole sweep.
enum class Swept { done, record_stays, store_refused };

// An unplaced record with fresh ids a and b, where the book names b, loses only a's item. A
// refusal part way leaves the record whole, and the next sweep starts it from the top.
Swept sweep_record(Keepers keepers, const Book& book, const std::unordered_set<std::string_view>& named,
                   const RecordedApply& record, bool placed) {
    if (!placed)
        for (const std::string& id : record.fresh)
            if (!named.contains(id) && !remove_leftover(keepers, id)) return Swept::store_refused;
    if (placed)
        for (const RecordedMove& move : record.moved) {
            const Entry* now = find_entry(book.entries, move.id);
            // The item goes only when the book says the vault is the entry's store and the vault
            // confirms the tag below; short of both, the credential-store item may be the password
            // still in use.
            if (!now || now->store != Store::vault) continue;
            auto holds = keepers.vault.holds_tagged(move.id, move.tag);
            if (!holds) return Swept::record_stays;
            if (*holds && !remove_leftover(keepers, move.id)) return Swept::store_refused;
        }
    return Swept::done;
}

}  // namespace

void remove_leftover_passwords(Keepers keepers, const Book& book) {
    // Views into book.entries, which must stay unchanged while the sweep runs.
    std::unordered_set<std::string_view> named;
    named.reserve(book.entries.size());
    for (const Entry& entry : book.entries) named.insert(entry.id);
    const std::string here = folder_identity(book.path);
    for (const std::string_view kind : {unplaced_kind, placed_kind})
        for (const auto& file : store::abandoned_temporaries(book.path, kind)) {
            struct stat seen {};
            // lstat does not follow a link, so a link at the name is itself unlinked below and its
            // target is never read.
            if (::lstat(file.c_str(), &seen) != 0 || S_ISDIR(seen.st_mode)) continue;
            if (S_ISREG(seen.st_mode)) {
                auto bytes = store::read_store_file(file, most_record_bytes);
                // A file that cannot be read now is left for a later sweep.
                if (!bytes) continue;
                auto record = *bytes ? record_from_text(**bytes) : Result<RecordedApply>(fail(""));
                // A record made for another folder, as in a copied directory, speaks of another
                // book's entries: its ids are not acted on, and the file is just unlinked.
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
