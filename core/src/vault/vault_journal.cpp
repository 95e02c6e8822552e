#include "vault/vault_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "book/book_file.hpp"
#include "book/journal.hpp"
#include "book/operations.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "store/atomic_write.hpp"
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

// Whether the name is a regular file of this process's user, not followed. A journal and a former file are only
// ever this user's launcher's own: anything else at their names (another user's file, from one who may write into
// the data folder; a named pipe; a link) is neither obeyed nor removed.
bool own_file_at(const std::filesystem::path& path) {
    struct stat seen {};
    return ::lstat(path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) && seen.st_uid == ::geteuid();
}

// The journal's text when this user's own regular file stands at its name, judged on the file opened (not on a look
// by name before, which another could replace meanwhile); no value for nothing there or anything else there.
Result<std::optional<std::string>> read_own_journal(const std::filesystem::path& path) {
    auto cannot_read = [&](int err) { return fail("cannot read " + path.string() + ": " + os::error_text(err)); };
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENXIO)
            return std::optional<std::string>();
        return cannot_read(errno);
    }
    struct stat seen {};
    if (::fstat(fd.get(), &seen) != 0) return cannot_read(errno);
    if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) return std::optional<std::string>();
    if (static_cast<std::uint64_t>(seen.st_size) > most_journal_bytes) return cannot_read(EFBIG);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cannot_read(errno);
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > most_journal_bytes) return cannot_read(EFBIG);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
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
// own: the seal's rename flushes the folder, and a journal lost with it leaves the vault as it was. Always a new
// file: whatever stands at the name now is not this user's journal (that was settled under the lock), so it is
// refused, never written through nor waited on (a named pipe). One cut short (a full disk) goes at once.
Result<void> write_flushed(const std::filesystem::path& path, const std::string& text) {
    os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail("cannot write " + path.string() + ": " + os::error_text(errno));
    auto refused = [&](int err) {
        (void)::unlink(path.c_str());
        return fail("cannot write " + path.string() + ": " + os::error_text(err));
    };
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
    if (own_file_at(former)) (void)::unlink(former.c_str());  // one left without its journal: settled already
    // Its name lasts with the seal's flush of the folder, which comes before anything needs it.
    if (::link(vault_path.c_str(), former.c_str()) == 0) return ok();
    // Something not this user's at the name stays as it is; the change is refused.
    if (errno == EEXIST) return fail("cannot write " + former.string() + ": " + os::error_text(EEXIST));
    os::Fd from(::open(vault_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) return fail("cannot write " + former.string() + ": " + os::error_text(errno));
    // Copied beside it and then renamed: a kill mid-copy never leaves part of a file at the name a roll back puts
    // in place of vault.json.
    const std::filesystem::path copying = store::temporary_path(former, "copy");
    if (auto copied = store::copy_flushed(from.get(), copying, {.secret = true, .most_bytes = most_file_bytes});
        !copied)
        return copied;
    if (::rename(copying.c_str(), former.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(copying.c_str());
        return fail("cannot write " + former.string() + ": " + os::error_text(err));
    }
    return ok();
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
    auto kept = keep_former_file(vault_path);
    // Refused before anything was sealed: the journal, this change's own, goes with it.
    if (!kept) remove_flushed(journal_of(vault_path));
    return kept;
}

Result<void> settle_journal(const std::filesystem::path& vault_path, bool committed) {
    const std::filesystem::path journal = journal_of(vault_path);
    const std::filesystem::path former = former_of(vault_path);
    if (!committed) {
        if (same_file(former, vault_path)) {
            remove_flushed(former);  // stopped before its seal: the file is the former one (a rename would keep both)
        } else if (own_file_at(former)) {
            if (::rename(former.c_str(), vault_path.c_str()) != 0)
                return fail("cannot replace " + vault_path.string() + ": " + os::error_text(errno));
        } else {
            auto text = read_own_journal(journal);
            auto read = text && *text ? json::parse_as<Journal>(**text) : Result<Journal>(fail("no journal"));
            // No file before the change: the one it made goes. (A journal cut short never got to the change.)
            if (read && !read->file && stands(vault_path)) remove_flushed(vault_path);
        }
        store::flush_folder(vault_path.parent_path());  // put back for good before the journal goes
    } else {
        // Not flushed: names a power cut brings back are settled forward again, the book naming the change.
        if (own_file_at(former)) (void)::unlink(former.c_str());
    }
    if (own_file_at(journal)) (void)::unlink(journal.c_str());
    return ok();
}

bool journal_stands(const std::filesystem::path& vault_path) { return own_file_at(journal_of(vault_path)); }

Result<void> settle_left_journal(const std::filesystem::path& vault_path) {
    const std::filesystem::path journal = journal_of(vault_path);
    const std::filesystem::path former = former_of(vault_path);
    auto text = read_own_journal(journal);
    if (!text) return text.failure();
    if (!*text) {
        if (own_file_at(former)) remove_flushed(former);  // its journal gone first: settled
        return ok();
    }
    auto read = json::parse_as<Journal>(**text);
    if (!read) {
        // Cut short while it was written: the change had not begun.
        if (own_file_at(former)) remove_flushed(former);
        remove_flushed(journal);
        return ok();
    }
    auto book = book::read_book(read->book);
    if (!book) return book.failure();
    return settle_journal(vault_path, committed_in(*book, read->deciding));
}

}  // namespace pellora::vault
