#pragma once
// Credential-store items that the program owes a removal: one record kind for every change that may leave one
// behind. An import names the fresh ids under which it keeps passwords (a kill before its book goes in place leaves
// them named by no entry), the early puts its plan no longer needs and the former copies of the entries it moves
// into the vault; a delete names the id whose item it removes after the book is written without the entry.
//
// Each record is a file of its own beside the book, addressbook.owed.<pid>.<random> (unique across pid namespaces:
// made with O_EXCL, never written over), and belongs to the process that holds flock on it. The owner locks it
// before its first line is written and keeps the lock until the record is gone, or lets go of it when what it
// owes cannot be made now: from then on any process that opens the credential store makes it. A record is alive
// exactly while its lock is held; a pid proves nothing (launchers run in other pid namespaces, and there the same
// pid is another process). A file of another user at such a name is no record of ours, and is neither obeyed nor
// removed. A file system that refuses locks refuses every record with its reason: the file made goes at once.
//
// The file is lines of compact JSON, appended and flushed, never rewritten: first {"folder":"<dev>:<ino>"} (the
// data folder it was made in: a copied folder's record is not ours, and goes with nothing removed), then one line
// per owed item, {"id":"…"}, {"id":"…","tag":"…"} or {"id":"…","nowhere":true}. A line cut short by a kill is not
// read.
//   - {"id":X}: X's credential-store item goes once the book, read again under its lock, does not name X (an
//     import's fresh id whose book never went in place, an early put no longer needed, the old id of an entry an
//     import replaced under a fresh one, a deleted entry's id);
//   - {"id":X,"tag":T}: X's credential-store copy goes once the book keeps X in the vault and vault.json, read
//     again under its lock, holds the password of tag T (a move into the vault): never the last copy. A book that
//     does not name X (moved aside, another one in its place) proves nothing, and the copy stays;
//   - {"id":X,"nowhere":true}: X's credential-store item goes once the book names X kept nowhere (a save that stops
//     keeping the password, or one that put it before the book named the store);
//   - {"id":X,"put":true}: the writer put X's credential-store item itself, for a change that the book may never
//     come to name (a new password beside the vault's, an import's over a replaced entry's item; a change refused
//     whose give-back the store did not take): it goes once the book does not name X kept in the credential store.
//     Made under X's entry lock, as every item here: every put under X is made under that lock by a change whose
//     book then names it or whose own record owes it, so the item seen then is this put or a copy no entry uses.
//     When the book keeps X in the vault, only while vault.json, read again under its lock, holds a password for X
//     (never the last copy of the entry's password; one that holds none leaves the item, and the record goes).
//   - {"id":X,"was":W,"now":N,"former":T}: a journal line (book/journal.hpp): the writer is to write X's
//     credential-store item over, the book naming X as W until its rename names X as N; what the item held is
//     kept beside it under the token T (none: it held nothing). Settled by the book read again under its lock: X
//     named as N (or changed since), the former copy goes; named as W, the former copy is put back (or, with no
//     T, the item goes); no entry of X, the item and its former copy go.
// Nothing is removed because this book merely lacks an id that it never named: only what a record's writer made.
//
//   auto record = book::OwedRecord::make(book_path);         // locked, before the first credential-store call
//   if (auto noted = record->owe({{id, ""}}); !noted) …      // flushed before the item is made
//   … the book written (under its lock, files only) …
//   book::make_owed(keepers, *record);                       // outside the book's lock
//
// Every open of the credential store (open_credentials) first makes what records no process holds owe.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "book/passwords.hpp"
#include "os/fd.hpp"
#include "result/result.hpp"

namespace pellora::book {

struct OwedPassword {
    std::string id;
    std::string tag;       // empty: removed once the book does not name the id (unless `nowhere`)
    bool nowhere = false;  // removed once the book names the id kept nowhere
    bool put = false;      // put by the record's writer: removed once the book does not name the id kept there
    // A journal line's versions of the entry (version_of) and the token of its former copy; `now` empty: none.
    std::string was;
    std::string now;
    std::string former;
};

// A record this process holds.
class OwedRecord {
public:
    // A new record beside the book, locked and checked to be the file at its name before anything is written,
    // its first line written and flushed. "cannot write {}: {}".
    static Result<OwedRecord> make(const std::filesystem::path& book_path);
    // The same, owing these from the start (flushed before the caller makes any of them).
    static Result<OwedRecord> make(const std::filesystem::path& book_path, const std::vector<OwedPassword>& owed);
    OwedRecord(OwedRecord&&) noexcept = default;
    OwedRecord& operator=(OwedRecord&&) noexcept = default;
    // Let go: the file stays for any process's next open of the credential store, unless it owes nothing.
    ~OwedRecord();

    // The items appended and flushed to the disk. "cannot write {}: {}".
    Result<void> owe(std::vector<OwedPassword> more);
    const std::vector<OwedPassword>& owed() const { return owed_; }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& book_path() const { return book_path_; }
    // The random part of the record's name: what its journal lines name their former copies by.
    std::string token() const;

    // Whatever it owes is made or owed no more: the file goes while it is held.
    void done();

    // The record at `path` that no process holds, taken: its lock got at once and the name found to be the file
    // locked, what it owes read (nothing for another folder's, `here` being this one's folder_identity). Nothing
    // when it is held, gone, another user's, or no regular file (anything else at such a name was never one of
    // ours: a link or a pipe of this user goes, a folder stays).
    static std::optional<OwedRecord> take(const std::filesystem::path& book_path, const std::filesystem::path& path,
                                          const std::string& here);

private:
    OwedRecord(std::filesystem::path book_path, std::filesystem::path path, os::Fd fd)
        : book_path_(std::move(book_path)), path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path book_path_;
    std::filesystem::path path_;
    os::Fd fd_;
    std::vector<OwedPassword> owed_;
    bool lines_ = false;  // whether the file holds an owed line (a record with none goes when let go)
};

// What the record owes, made: the book read again under a short hold of its lock to choose, the credential store's
// calls after it is let go. The caller holds the entry locks of the ids the record names (the change that wrote it).
// The record goes when everything is made; a refusal of the store (or a vault that cannot answer for a move) keeps it,
// let go, for a later open. The store's refusal is given.
Result<void> make_owed(Keepers keepers, OwedRecord& record);

// What the record owes made by the change that wrote it, refused before its book went in place, so that the book
// need not be read (it names every entry as it was, and none of the change's fresh ids): each journal line settled
// back, each id owed for its own sake removed; the rest (what only a committed book would owe) as make_owed makes it.
// The caller holds the entry locks of the ids the record names, and no lock file.
Result<void> make_owed_refused(Keepers keepers, OwedRecord& record);

// Every record beside the book that no process holds now (its lock taken at once, or it is left) made and gone as
// make_owed makes it, each item under its entry's lock taken at once (a record naming an entry that another holder
// is changing is left whole for a later open); and the record that older versions kept under the book's lock
// (addressbook.owed), taken over when it is this user's own regular file. For a caller that holds no lock file, with
// the credential store open. Stops at the store's first refusal.
void make_all_owed(Keepers keepers, const std::filesystem::path& book_path);

// The copies in the credential store of entries kept in the vault (left by an older version's apply or move stopped
// midway) removed through a record, as every removal there: each id whose copy is the very password vault.json, read
// again under its lock, holds is owed with that password's tag, and make_owed removes it while the book, read again
// under its lock, keeps the entry in the vault and vault.json holds it still: the copy is never the last one. A kill
// midway leaves the record for the next open. The caller holds the entry locks of the ids, with no lock file.
Result<void> remove_stray_credential_copies(Keepers keepers, const std::filesystem::path& book_path,
                                            const std::vector<std::string>& ids);

// The credential store opened (cred::open_store: its prompt may wait for the person), then what is owed there made.
// For a caller that holds no lock file. "Credential Manager: {}" when it stays locked.
std::optional<std::string> open_credentials(Keepers keepers, const std::filesystem::path& book_path);

// Whether a record beside the book that no process holds (one left by a change stopped midway) names the id: the
// next open of the credential store makes what it owes there, chosen on the book as it is then. A save that would
// otherwise make no call to the store opens it first, so that the removal is made while the book names the id as the
// record was written for. Another user's file at a record's name counts for nothing.
bool left_record_names(const std::filesystem::path& book_path, const std::string& id);

// The identity of the folder that holds the book (its device and inode, as text); empty when it cannot be known.
std::string folder_identity(const std::filesystem::path& book_path);

}  // namespace pellora::book
