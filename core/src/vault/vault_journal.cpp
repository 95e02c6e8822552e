#include "vault/vault_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "book/book_file.hpp"
#include "book/journal.hpp"
#include "book/operations.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "store/atomic_write.hpp"
#include "store/read_file.hpp"
#include "vault/vault.hpp"

namespace pellora::vault {
namespace {

std::filesystem::path journal_of(const std::filesystem::path& vault_path) { return vault_path.string() + ".journal"; }
std::filesystem::path former_of(const std::filesystem::path& vault_path) { return vault_path.string() + ".former"; }

// Far beyond a journal: it names a few entries.
constexpr std::uint64_t most_journal_bytes = 1u << 20;

struct Journal {
    std::string book;
    bool file = false;  // whether vault.json was there before the change
    std::vector<book::Versions> deciding;
};
Result<void> read_value(const json::Value& v, Journal& out) {
    return json::read_record(v, "struct VaultJournal",
                             {json::field("book", out.book), json::field("file", out.file),
                              json::field("deciding", out.deciding)});
}

bool stands(const std::filesystem::path& path) {
    struct stat seen {};
    return ::lstat(path.c_str(), &seen) == 0;
}

// Whether both names are links of one file.
bool same_file(const std::filesystem::path& one, const std::filesystem::path& other) {
    struct stat a {
    }, b{};
    return ::lstat(one.c_str(), &a) == 0 && ::lstat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Gone, and the folder flushed: a name left by a power cut would be found again.
void remove_flushed(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) store::flush_folder(path.parent_path());
}

// The journal's bytes written and flushed to the disk before the vault is sealed. Its name needs no flush of its
// own: the seal's rename flushes the folder, and a journal lost with it leaves the vault as it was.
Result<void> write_flushed(const std::filesystem::path& path, const std::string& text) {
    auto refused = [&](int err) { return fail("cannot write " + path.string() + ": " + os::error_text(err)); };
    os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return refused(errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return refused(n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fdatasync(fd.get()) != 0) return refused(errno);
    return ok();
}

// The former file made: a second name of vault.json, or a copy of its bytes where the file system links none.
Result<void> keep_former_file(const std::filesystem::path& vault_path) {
    const std::filesystem::path former = former_of(vault_path);
    (void)::unlink(former.c_str());  // one left without its journal: settled already
    // Its name lasts with the seal's flush of the folder, which comes before anything needs it.
    if (::link(vault_path.c_str(), former.c_str()) == 0) return ok();
    os::Fd from(::open(vault_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) return fail("cannot write " + former.string() + ": " + os::error_text(errno));
    return store::copy_flushed(from.get(), former, {.secret = true, .most_bytes = most_file_bytes});
}

// What the book says of the change: committed, or not.
bool committed_in(const book::Book& book, const std::vector<book::Versions>& deciding) {
    bool as_was = false;
    for (const book::Versions& one : deciding) {
        book::Landed how = book::landed(book::find_entry(book.entries, one.id), one.was, one.now);
        if (how == book::Landed::gone && one.was.empty()) how = book::Landed::as_was;  // a new entry never named
        if (how == book::Landed::as_now) return true;
        as_was = as_was || how == book::Landed::as_was;
    }
    return !as_was;
}

}  // namespace

Result<void> write_journal(const std::filesystem::path& vault_path, const std::filesystem::path& book_path,
                           const std::vector<book::Versions>& deciding) {
    const bool file = stands(vault_path);
    json::Writer out;
    out.begin_object().member("book", book_path.string()).member("file", file).key("deciding").begin_array();
    for (const book::Versions& one : deciding)
        out.begin_object().member("id", one.id).member("was", one.was).member("now", one.now).end_object();
    out.end_array().end_object();
    if (auto written = write_flushed(journal_of(vault_path), out.take()); !written) return written;
    if (!file) return ok();
    return keep_former_file(vault_path);
}

Result<void> settle_journal(const std::filesystem::path& vault_path, bool committed) {
    const std::filesystem::path journal = journal_of(vault_path);
    const std::filesystem::path former = former_of(vault_path);
    if (!committed) {
        if (same_file(former, vault_path)) {
            remove_flushed(former);  // stopped before its seal: the file is the former one (a rename would keep both)
        } else if (stands(former)) {
            if (::rename(former.c_str(), vault_path.c_str()) != 0)
                return fail("cannot replace " + vault_path.string() + ": " + os::error_text(errno));
        } else {
            auto text = store::read_store_file(journal, most_journal_bytes);
            auto read = text && *text ? json::parse_as<Journal>(**text) : Result<Journal>(fail("no journal"));
            // No file before the change: the one it made goes. (A journal cut short never got to the change.)
            if (read && !read->file && stands(vault_path)) remove_flushed(vault_path);
        }
        store::flush_folder(vault_path.parent_path());  // put back for good before the journal goes
    } else {
        // Not flushed: names a power cut brings back are settled forward again, the book naming the change.
        (void)::unlink(former.c_str());
    }
    (void)::unlink(journal.c_str());
    return ok();
}

bool journal_stands(const std::filesystem::path& vault_path) { return stands(journal_of(vault_path)); }

Result<void> settle_left_journal(const std::filesystem::path& vault_path) {
    const std::filesystem::path journal = journal_of(vault_path);
    if (!stands(journal)) {
        remove_flushed(former_of(vault_path));  // its journal gone first: settled
        return ok();
    }
    auto text = store::read_store_file(journal, most_journal_bytes);
    if (!text) return text.failure();
    auto read = *text ? json::parse_as<Journal>(**text) : Result<Journal>(fail("cut short"));
    if (!read) {
        // Cut short while it was written: the change had not begun.
        remove_flushed(former_of(vault_path));
        remove_flushed(journal);
        return ok();
    }
    auto book = book::read_book(read->book);
    if (!book) return book.failure();
    return settle_journal(vault_path, committed_in(*book, read->deciding));
}

}  // namespace pellora::vault
