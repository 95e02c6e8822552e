#include "book/owed_passwords.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "book/entry_locks.hpp"
#include "book/journal.hpp"
#include "book/operations.hpp"
#include "cred/credentials.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "os/error.hpp"
#include "os/random.hpp"
#include "store/atomic_write.hpp"
#include "store/file_kind.hpp"
#include "store/lock_file.hpp"
#include "text/hex.hpp"

namespace pellora::book {
namespace {

constexpr std::string_view record_prefix = "addressbook.owed.";
// The one record older versions kept, read and replaced whole under addressbook.json.lock.
constexpr std::string_view shared_record_name = "addressbook.owed";

// Far beyond any record: every entry of the largest book owed at once.
constexpr std::uint64_t most_record_bytes = 64u << 20;

std::filesystem::path folder_of(const std::filesystem::path& book_path) {
    return book_path.parent_path().empty() ? std::filesystem::path(".") : book_path.parent_path();
}

// Whether the name still refers to the file open at `fd`: a record swept and removed between its making and its
// lock (or between a sweeper's open and its lock) is not one.
bool still_at(int fd, const std::filesystem::path& path) {
    struct stat held {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
    return store::names_open_file(path, fd);
}

// flock without waiting: 0, or the error (EWOULDBLOCK while another holds it).
int lock_at_once(int fd, int how) {
    while (::flock(fd, how | LOCK_NB) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Whether the file open at `fd` is a regular file of this process's user: another user's file at a record's name
// is never obeyed nor removed, whatever it says.
bool own_file(int fd) {
    struct stat seen {};
    return ::fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode) && seen.st_uid == ::geteuid();
}

// The bytes written whole, flushed to the disk when asked.
Result<void> write_all(int fd, std::string_view bytes, bool flushed = true) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os::error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (flushed && ::fdatasync(fd) != 0) return fail(os::error_text(errno));
    return ok();
}

struct Header {
    std::string folder;
};
Result<void> read_header(const json::Value& v, Header& out) {
    return json::read_record(v, "struct OwedHeader", {json::field("folder", out.folder)});
}
Result<void> read_item(const json::Value& v, OwedPassword& out) {
    out = OwedPassword{};
    return json::read_record(v, "struct OwedPassword",
                             {json::field("id", out.id), json::optional_field("tag", out.tag),
                              json::optional_field("nowhere", out.nowhere), json::optional_field("put", out.put),
                              json::optional_field("was", out.was), json::optional_field("now", out.now),
                              json::optional_field("former", out.former)});
}

// One owed item's line, the compact JSON writer's form of its object, appended to the lines of one write: an
// import owes thousands at once.
void append_item_line(std::string& out, const OwedPassword& item) {
    auto text_member = [&out](std::string_view key, std::string_view value) {
        out += ",\"";
        out += key;
        out += "\":";
        json::append_string(out, value);
    };
    out += "{\"id\":";
    json::append_string(out, item.id);
    if (!item.tag.empty()) text_member("tag", item.tag);
    if (item.nowhere) out += ",\"nowhere\":true";
    if (item.put) out += ",\"put\":true";
    if (!item.now.empty()) {
        text_member("was", item.was);
        text_member("now", item.now);
        text_member("former", item.former);
    }
    out += "}\n";
}

// What a record's text owes when it is this folder's; nothing when it is another folder's or no record. Only whole
// lines are read: the last one a kill cut short is not, nor is a damaged one.
std::vector<OwedPassword> owed_in(std::string_view text, const std::string& here) {
    std::vector<OwedPassword> owed;
    bool first = true;
    while (!here.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            auto header = json::parse_as<Header>(line, read_header);
            if (!header || header->folder != here) break;
            first = false;
            continue;
        }
        if (auto item = json::parse_as<OwedPassword>(line, read_item); item && !item->id.empty())
            owed.push_back(std::move(*item));
    }
    return owed;
}

// The open record's whole text, up to the limit (a longer one is read as far as it: the lines past it stay owed).
std::string read_text(int fd) {
    std::string text;
    char buffer[65536];
    while (text.size() < most_record_bytes) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The older versions' shared record: {"folder":…,"owed":[{"id":…,"store":"credman"},…]}.
struct SharedRemoval {
    std::string id;
    Store store = Store::none;
};
Result<void> read_value(const json::Value& v, SharedRemoval& out) {
    out = SharedRemoval{};
    return json::read_record(v, "struct OwedRemoval", {json::field("id", out.id), json::field("store", out.store)});
}
struct SharedRecord {
    std::string folder;
    std::vector<SharedRemoval> owed;
};
Result<void> read_shared(const json::Value& v, SharedRecord& out) {
    return json::read_record(v, "struct OwedRecord",
                             {json::field("folder", out.folder), json::field("owed", out.owed)});
}

// The files beside the book named as records are.
std::vector<std::filesystem::path> record_paths(const std::filesystem::path& book_path) {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    std::filesystem::directory_iterator folder(folder_of(book_path), error);
    for (; !error && folder != std::filesystem::directory_iterator(); folder.increment(error)) {
        const std::string name = folder->path().filename().string();
        if (name.size() > record_prefix.size() && name.compare(0, record_prefix.size(), record_prefix) == 0)
            paths.push_back(folder->path());
    }
    return paths;
}

}  // namespace

std::string folder_identity(const std::filesystem::path& book_path) {
    struct stat seen {};
    if (::stat(folder_of(book_path).c_str(), &seen) != 0) return {};
    return std::to_string(seen.st_dev) + ":" + std::to_string(seen.st_ino);
}

Result<OwedRecord> OwedRecord::make(const std::filesystem::path& book_path) {
    const std::string here = folder_identity(book_path);
    const std::filesystem::path folder = folder_of(book_path);
    int last_error = EEXIST;
    std::filesystem::path path;
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto suffix = os::random_bytes(8);
        if (!suffix) return suffix.failure();
        path = folder / (std::string(record_prefix) + std::to_string(::getpid()) + "." + text::hex_encode(*suffix));
        os::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
        if (!fd) {
            last_error = errno;
            if (errno == EEXIST) continue;
            break;
        }
        // Locked before anything is written, and checked to be the file at the name still: a sweep that took the
        // empty file in between removed it, and another name is made. A file system that refuses the lock itself
        // (No locks available) refuses the record: the file made here goes at once, since no process could ever
        // take it to remove it, and no other name is tried.
        if (const int refused = lock_at_once(fd.get(), LOCK_EX); refused != 0) {
            if (refused == EWOULDBLOCK) continue;
            if (still_at(fd.get(), path)) ::unlink(path.c_str());
            last_error = refused;
            break;
        }
        if (!still_at(fd.get(), path)) continue;
        OwedRecord made(book_path, path, std::move(fd));
        json::Writer header;
        header.begin_object().member("folder", here).end_object();
        // Flushed with the first line it owes: a record that owes nothing may be lost to a power cut. (The folder is
        // not flushed: a power cut that loses the name leaves items no entry names, never an entry without one.)
        if (auto written = write_all(made.fd_.get(), header.take() + "\n", false); !written)
            return fail("cannot write " + path.string() + ": " + written.failure().sentence);
        return made;
    }
    return fail("cannot write " + path.string() + ": " + os::error_text(last_error));
}

Result<OwedRecord> OwedRecord::make(const std::filesystem::path& book_path, const std::vector<OwedPassword>& owed) {
    auto record = make(book_path);
    if (!record) return record.failure();
    if (auto noted = record->owe(owed); !noted) return noted.failure();
    return record;
}

OwedRecord::~OwedRecord() {
    if (fd_ && !lines_) ::unlink(path_.c_str());  // owes nothing: gone while held
}

Result<void> OwedRecord::owe(std::vector<OwedPassword> more) {
    if (more.empty()) return ok();
    std::size_t size = 0;
    for (const OwedPassword& item : more)
        size += 80 + item.id.size() + item.tag.size() + item.was.size() + item.now.size() + item.former.size();
    std::string lines;
    lines.reserve(size);
    for (const OwedPassword& item : more) append_item_line(lines, item);
    struct stat before {};
    const bool sized = ::fstat(fd_.get(), &before) == 0;
    if (auto written = write_all(fd_.get(), lines); !written) {
        // A line cut short would join the next one: the file goes back to its former end.
        if (sized) (void)::ftruncate(fd_.get(), before.st_size);
        return fail("cannot write " + path_.string() + ": " + written.failure().sentence);
    }
    owed_.insert(owed_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    lines_ = true;
    return ok();
}

std::string OwedRecord::token() const {
    const std::string name = path_.filename().string();
    return name.substr(name.find_last_of('.') + 1);
}

void OwedRecord::done() {
    if (!fd_) return;
    ::unlink(path_.c_str());
    fd_.close();
}

namespace {

// What the records owe that is to be made now, chosen on the book read again under a short hold of its lock:
// per record, the ids whose credential-store item goes (after holds_tagged, for a move); nothing when the book
// cannot be read (all stay).
struct Chosen {
    std::vector<OwedPassword> remove;  // a tag: removed only while vault.json holds that password
    std::vector<bool> beside_vault;    // a put whose entry the book keeps in the vault: only while vault.json holds one
    std::vector<std::pair<const OwedPassword*, Landed>> journal;  // each journal line, as its entry landed
};
Result<std::vector<Chosen>> choose(const std::filesystem::path& book_path, const std::vector<OwedRecord*>& records) {
    const BookReading reading = lock_and_read_book(book_path);
    Book book{book_path};
    if (auto taken = take_reading(book, reading); !taken) return taken.failure();
    std::unordered_map<std::string_view, const Entry*> named;
    named.reserve(book.entries.size());
    for (const Entry& entry : book.entries) named.emplace(entry.id, &entry);
    std::vector<Chosen> chosen(records.size());
    for (std::size_t r = 0; r < records.size(); ++r)
        for (const OwedPassword& item : records[r]->owed()) {
            auto at = named.find(item.id);
            if (!item.now.empty()) {
                chosen[r].journal.emplace_back(&item,
                                               landed(at == named.end() ? nullptr : at->second, item.was, item.now));
                continue;
            }
            const bool due = item.put           ? at == named.end() || at->second->store != Store::credman
                             : item.nowhere     ? at != named.end() && at->second->store == Store::none
                             : item.tag.empty() ? at == named.end()
                                                : at != named.end() && at->second->store == Store::vault;
            if (!due) continue;
            chosen[r].remove.push_back(item);
            chosen[r].beside_vault.push_back(item.put && at != named.end() && at->second->store == Store::vault);
        }
    return chosen;
}

// A journal line settled as its entry landed in the book: forward (the former copy goes) or back (it is put back).
Result<void> settle_journal_line(Keepers keepers, const OwedPassword& item, Landed how) {
    switch (how) {
        case Landed::as_now:
        case Landed::changed: return drop_former_credential(keepers, item.id, item.former);
        case Landed::as_was: return put_former_credential_back(keepers, item.id, item.former);
        case Landed::gone:
            if (auto removed = remove_password_in(keepers, Store::credman, item.id); !removed) return removed;
            return drop_former_credential(keepers, item.id, item.former);
    }
    return ok();
}

// The chosen removals of each record made, outside the book's lock; a record goes once all of its are. False at
// the store's first refusal: the rest stay. With `locks`, only the items whose entry lock it holds are made: a
// record that names an entry another holder is changing now stays, whole, for a later open.
Result<void> make_chosen(Keepers keepers, const std::vector<OwedRecord*>& records, const std::vector<Chosen>& chosen,
                         const EntryLocks* locks = nullptr) {
    for (std::size_t r = 0; r < records.size(); ++r) {
        bool all = true;
        if (locks)
            for (const OwedPassword& item : records[r]->owed()) all = all && locks->holds(item.id);
        for (std::size_t k = 0; k < chosen[r].remove.size(); ++k) {
            const OwedPassword& item = chosen[r].remove[k];
            if (locks && !locks->holds(item.id)) continue;
            if (chosen[r].beside_vault[k]) {
                auto held = keepers.vault.read_current(item.id);
                if (!held) {
                    all = false;  // a vault that cannot answer now (locked): the record stays for a later open
                    continue;
                }
                if (!*held) continue;  // the item may be the entry's last password: it stays
            }
            if (!item.tag.empty()) {
                auto holds = keepers.vault.holds_tagged(item.id, item.tag);
                if (!holds) {
                    all = false;  // a vault that cannot answer now (locked): the record stays for a later open
                    continue;
                }
                if (!*holds) continue;  // changed since: the copy may be the only one
            }
            if (auto removed = remove_password_in(keepers, Store::credman, item.id); !removed) return removed.failure();
        }
        for (const auto& [item, how] : chosen[r].journal) {
            if (locks && !locks->holds(item->id)) continue;
            if (auto settled = settle_journal_line(keepers, *item, how); !settled) return settled.failure();
        }
        if (all) records[r]->done();
    }
    return ok();
}

}  // namespace

std::optional<OwedRecord> OwedRecord::take(const std::filesystem::path& book_path, const std::filesystem::path& path,
                                           const std::string& here) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || S_ISDIR(seen.st_mode)) return std::nullopt;
    if (!S_ISREG(seen.st_mode)) {
        if (seen.st_uid == ::geteuid()) ::unlink(path.c_str());
        return std::nullopt;
    }
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    // Judged on the file opened, not on the look by name before: it may have been replaced since.
    if (!own_file(fd.get()) || lock_at_once(fd.get(), LOCK_EX) != 0 || !still_at(fd.get(), path)) return std::nullopt;
    std::vector<OwedPassword> owed = owed_in(read_text(fd.get()), here);
    OwedRecord taken(book_path, path, std::move(fd));
    taken.owed_ = std::move(owed);
    taken.lines_ = true;
    return taken;
}

namespace {

// The older versions' shared record taken over into one of this version's, under the book's lock as they wrote it,
// without waiting for it: a busy book leaves it for a later open. Only this user's own regular file at that name is
// read and removed, judged on the file opened (another user's, whatever it says, stays as it is).
std::optional<OwedRecord> take_shared(const std::filesystem::path& book_path, const std::string& here) {
    const std::filesystem::path shared = folder_of(book_path) / shared_record_name;
    struct stat seen {};
    if (::lstat(shared.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid())
        return std::nullopt;
    auto lock = store::try_lock(store::store_lock_path(book_path));
    if (!lock || !*lock) return std::nullopt;
    os::Fd fd(::open(shared.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd || !own_file(fd.get()) || !still_at(fd.get(), shared)) return std::nullopt;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || static_cast<std::uint64_t>(opened.st_size) > most_record_bytes)
        return std::nullopt;
    const std::string text = read_text(fd.get());
    std::vector<OwedPassword> owed;
    if (auto record = json::parse_as<SharedRecord>(text, read_shared);
        record && !here.empty() && record->folder == here)
        for (const SharedRemoval& one : record->owed)
            if (one.store == Store::credman) owed.push_back(OwedPassword{one.id, {}});
    std::optional<OwedRecord> made;
    if (!owed.empty()) {
        auto record = OwedRecord::make(book_path, owed);
        if (!record) return std::nullopt;  // the shared one stays as it is
        made.emplace(std::move(*record));
    }
    if (still_at(fd.get(), shared) && ::unlink(shared.c_str()) == 0) store::flush_folder(shared.parent_path());
    return made;
}

}  // namespace

Result<void> make_owed(Keepers keepers, OwedRecord& record) {
    if (record.owed().empty()) {
        record.done();
        return ok();
    }
    const std::vector<OwedRecord*> records{&record};
    auto chosen = choose(record.book_path(), records);
    if (!chosen) return chosen.failure();
    return make_chosen(keepers, records, *chosen);
}

Result<void> make_owed_refused(Keepers keepers, OwedRecord& record) {
    bool rest = false;
    for (const OwedPassword& item : record.owed()) {
        Result<void> made = ok();
        if (!item.now.empty())
            made = put_former_credential_back(keepers, item.id, item.former);
        else if (item.tag.empty() && !item.nowhere && !item.put)
            made = remove_password_in(keepers, Store::credman, item.id);
        else
            rest = true;
        if (!made) return made;  // the record stays, let go, for the store's next open
    }
    if (rest) return make_owed(keepers, record);
    record.done();
    return ok();
}

void make_all_owed(Keepers keepers, const std::filesystem::path& book_path) {
    const std::string here = folder_identity(book_path);
    std::vector<OwedRecord> taken;
    if (auto shared = take_shared(book_path, here)) taken.push_back(std::move(*shared));
    for (const std::filesystem::path& path : record_paths(book_path))
        if (auto left = OwedRecord::take(book_path, path, here)) taken.push_back(std::move(*left));
    std::vector<OwedRecord*> owing;
    for (OwedRecord& record : taken) {
        if (record.owed().empty())
            record.done();  // another folder's, damaged, or cut short before it owed anything
        else
            owing.push_back(&record);
    }
    if (owing.empty()) return;
    // The lock of each entry named, taken now or left: an entry another holder is changing (its put on its way to
    // the book) is left for a later open, never waited for. Taken before the book's lock, in the one order.
    EntryLocks locks(book_path);
    for (const OwedRecord* record : owing)
        for (const OwedPassword& item : record->owed()) (void)locks.try_take(item.id);
    auto chosen = choose(book_path, owing);
    if (!chosen) return;
    (void)make_chosen(keepers, owing, *chosen, &locks);
}

bool left_record_names(const std::filesystem::path& book_path, const std::string& id) {
    const std::string here = folder_identity(book_path);
    for (const std::filesystem::path& path : record_paths(book_path)) {
        os::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        // A record its process holds is that process's to make.
        if (!fd || !own_file(fd.get()) || lock_at_once(fd.get(), LOCK_SH) != 0) continue;
        for (const OwedPassword& item : owed_in(read_text(fd.get()), here))
            if (item.id == id) return true;
    }
    return false;
}

Result<void> remove_stray_credential_copies(Keepers keepers, const std::filesystem::path& book_path,
                                            const std::vector<std::string>& ids) {
    std::vector<OwedPassword> owed;
    for (const std::string& id : ids) {
        // The file, not this process's map: a seal that failed leaves a password in the map that the file lacks, and
        // another launcher may have changed the file since.
        auto in_file = keepers.vault.read_current(id);
        if (!in_file || !*in_file) continue;
        auto copy = cred::read_entry_password(keepers.credentials, id);
        if (copy.error || !copy.password || copy.password->text() != (*in_file)->text()) continue;
        auto tag = keepers.vault.tag(id, **in_file);
        if (!tag) continue;
        owed.push_back(OwedPassword{id, std::move(*tag)});
    }
    if (owed.empty()) return ok();
    auto record = OwedRecord::make(book_path, owed);
    if (!record) return record.failure();
    return make_owed(keepers, *record);
}

std::optional<std::string> open_credentials(Keepers keepers, const std::filesystem::path& book_path) {
    if (auto refused = cred::open_store(keepers.credentials)) return refused;
    make_all_owed(keepers, book_path);
    return std::nullopt;
}

}  // namespace pellora::book
