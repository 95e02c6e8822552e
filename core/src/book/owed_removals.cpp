/*
 * Keeps the password removals still to be made as one small JSON file beside the book. Each change
 * loads the whole list, edits it in memory and replaces the file, or deletes it once the list is
 * empty. Nothing here takes a lock, so the caller's must span the whole call, or two changes at
 * once would lose one of them. Loading never reports an error: a list that cannot be used counts
 * as empty.
 */
#include "book/owed_removals.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "book/book_file.hpp"
#include "book/leftover_passwords.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "store/atomic_write.hpp"
#include "store/read_file.hpp"

namespace pellora::book {

Result<void> read_value(const json::Value& v, OwedRemoval& out) {
    out = OwedRemoval{};
    return json::read_record(v, "struct OwedRemoval", {json::field("id", out.id), json::field("store", out.store)});
}

namespace {

// Far beyond any record: every entry of the largest book owed at once.
constexpr std::uint64_t most_record_bytes = 64u << 20;

struct OwedRecord {
    std::string folder;
    std::vector<OwedRemoval> owed;
};

Result<void> read_record(const json::Value& v, OwedRecord& out) {
    return json::read_record(v, "struct OwedRecord",
                             {json::field("folder", out.folder), json::field("owed", out.owed)});
}

// The keys written here must stay those that the two readers above ask for, or the next load takes
// the record for a damaged one.
std::string record_text(const OwedRecord& record) {
    json::Writer out;
    out.begin_object().member("folder", record.folder).key("owed").begin_array();
    for (const OwedRemoval& one : record.owed)
        out.begin_object().member("id", one.id).member("store", store_word(one.store)).end_object();
    out.end_array().end_object();
    return out.take();
}

// The record of this data folder as it stands; empty when there is none, or it is damaged or another folder's.
OwedRecord read_here(const std::filesystem::path& book_path) {
    // The identity is set before the file is looked at, so what any return below hands back can be
    // written again as this folder's record.
    OwedRecord here{folder_identity(book_path), {}};
    auto bytes = store::read_store_file(owed_removals_path(book_path), most_record_bytes);
    if (!bytes || !*bytes) return here;
    auto record = json::parse_as<OwedRecord>(**bytes, read_record);
    // An empty identity matches nothing: without that test, a record whose folder is "" would pass
    // as this one's.
    if (!record || here.folder.empty() || record->folder != here.folder) return here;
    here.owed = std::move(record->owed);
    return here;
}

Result<void> write_here(const std::filesystem::path& book_path, const OwedRecord& record) {
    const std::filesystem::path at = owed_removals_path(book_path);
    if (record.owed.empty()) {
        if (::unlink(at.c_str()) == 0) store::flush_folder(at.parent_path());
        return ok();
    }
    return store::write_atomically(at, record_text(record), {.most_bytes = most_record_bytes});
}

// Id and store together make an item: the same id may be owed in two stores, and settling one
// leaves the other.
bool same(const OwedRemoval& one, const std::string& id, Store store) { return one.id == id && one.store == store; }

}  // namespace

std::filesystem::path owed_removals_path(const std::filesystem::path& book_path) {
    return book_path.parent_path() / "addressbook.owed";
}

std::vector<OwedRemoval> owed_removals(const std::filesystem::path& book_path) { return read_here(book_path).owed; }

Result<void> owe_removal(const std::filesystem::path& book_path, const std::string& id, Store store) {
    OwedRecord record = read_here(book_path);
    if (std::any_of(record.owed.begin(), record.owed.end(), [&](const OwedRemoval& o) { return same(o, id, store); }))
        return ok();
    record.owed.push_back(OwedRemoval{id, store});
    return write_here(book_path, record);
}

void removal_made(const std::filesystem::path& book_path, const std::string& id, Store store) {
    OwedRecord record = read_here(book_path);
    if (std::erase_if(record.owed, [&](const OwedRemoval& o) { return same(o, id, store); }) == 0) return;
    (void)write_here(book_path, record);
}

// With a, b and c owed in `store`, a named again and b refused: a is dropped with its password
// untouched, b is kept, c is kept without being tried, and the file is rewritten with b and c.
void make_owed_removals(Keepers keepers, const std::filesystem::path& book_path, Store store,
                        const std::vector<std::string>& named_again) {
    OwedRecord record = read_here(book_path);
    const std::size_t before = record.owed.size();
    std::vector<OwedRemoval> kept;
    bool refused = false;
    for (OwedRemoval& one : record.owed) {
        if (one.store != store || refused) {
            kept.push_back(std::move(one));
            continue;
        }
        if (std::find(named_again.begin(), named_again.end(), one.id) != named_again.end()) continue;
        if (!remove_password_in(keepers, store, one.id)) {
            refused = true;
            kept.push_back(std::move(one));
        }
    }
    // Items only ever leave the list, so an equal count means nothing changed and the file needs
    // no write.
    if (kept.size() == before) return;
    record.owed = std::move(kept);
    (void)write_here(book_path, record);
}

}  // namespace pellora::book
