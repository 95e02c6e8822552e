#pragma once
// The credential store's passwords that an import killed midway left behind. Before it keeps its first password,
// an import writes and flushes a small record of its own beside addressbook.json (addressbook.import812 for
// process 812): the fresh ids under which it keeps credential-store passwords, and the entries whose password it
// moves from the credential store into the vault, each with the tag of the vault password it puts there. The
// passwords of its new entries are kept before it takes addressbook.json.lock; under the lock the record may
// name more (a plan made again on the book as it is then). Just before its book goes in place the record is
// renamed (addressbook.placed812); when the apply ends it goes. A process killed in between leaves it.
//
// A record is this process's own only while this process holds it in memory (an ImportRecord): one named with
// this process's id that it does not hold is a killed launcher's that had the same id (each launcher started
// first in a pid namespace of its own has the same), and is swept like any other dead process's.
//
// The record names only what its apply made or was to remove: nothing goes because this book lacks an id that
// another book (another data folder, a book moved aside) may hold.
//
//   // before any password, with any dead process's records swept (under addressbook.json.lock):
//   auto record = book::ImportRecord::write(book_path, {folder, fresh, {}});
//   // holding addressbook.json.lock, with what the plan made there adds:
//   if (auto more = record->extend(added); !more) …
//   if (auto marked = record->placing(); !marked) …                                // before the book's rename
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "book/book.hpp"
#include "book/passwords.hpp"
#include "json/value.hpp"
#include "result/result.hpp"

namespace pellora::book {

// What an import's record names.
struct RecordedMove {
    std::string id;
    std::string tag;  // the tag of the password put into the vault (VaultAccess::tag)
};
struct RecordedApply {
    std::string folder;  // the data folder it was written in (folder_identity): a copied folder's is not ours
    std::vector<std::string> fresh;   // fresh ids under which credential-store passwords are kept
    std::vector<RecordedMove> moved;  // entries whose credential-store copy goes once the book is in place
};

// The record's text: one compact JSON object {"folder":…,"fresh":[…],"moved":[{"id":…,"tag":…},…]}. Every member
// is required, so that anything else at the name (a whole book, as an older version left there) is not read as
// a record.
std::string record_text(const RecordedApply& record);
Result<RecordedApply> record_from_text(std::string_view text);
Result<void> read_value(const json::Value& v, RecordedMove& out);

// The identity of the folder that holds the book (its device and inode, as text); empty when it cannot be known.
// A folder moved keeps it; a copy has its own.
std::string folder_identity(const std::filesystem::path& book_path);

// This process's record of the apply under way; gone when it goes, unless kept.
class ImportRecord {
public:
    // Written beside the book and flushed to the disk; nothing is written (and nothing is to remove later) when it
    // names nothing. The failure is "cannot write {file}: {}"; a killed launcher's record of the same name from
    // before its book went in place, not swept yet (its store refused), is never written over (File exists).
    static Result<ImportRecord> write(const std::filesystem::path& book_path, const RecordedApply& record);
    // What the record names made to name `more` as well, before the book is placed: replaced whole, so that a
    // kill in the middle leaves the former record. The failures are write's and "cannot replace {}: {}".
    Result<void> extend(const RecordedApply& more);
    ImportRecord(ImportRecord&& other) noexcept;
    ImportRecord& operator=(ImportRecord&&) = delete;
    ~ImportRecord();

    // The book is about to go in place: from here its fresh ids are the book's. "cannot replace {}: {}".
    Result<void> placing();
    // The book was not put in place after all: its fresh ids are leftovers again.
    void not_placed();
    // Left on the disk when the apply ends (a password it could not give back), for a later apply to sweep.
    void keep() { kept_ = true; }

private:
    ImportRecord(std::filesystem::path book_path, bool written);
    std::filesystem::path at() const;

    std::filesystem::path book_path_;
    RecordedApply named_;  // what the file names
    bool written_ = false;
    bool placed_ = false;
    bool kept_ = false;
};

// Whether a record of another process that no longer runs, or of a killed launcher with this process's id, lies
// beside the book: remove_leftover_passwords has work.
bool leftover_records(const std::filesystem::path& book_path);

// For each record that a process no longer running left beside the book, of this data folder:
//   - before its book went in place: the credential store's password of each fresh id it names that `book` does
//     not name, removed (the apply's book never came to name them, nor did any other);
//   - once its book went in place: the credential-store copy of each moved entry removed, when `book` names that
//     entry in the vault and vault.json, read again under its lock, holds the password the apply put there.
// Then the record. Only the form of item this program makes for an id is removed. When the credential store
// refuses (a locked keyring, a prompt dismissed), nothing more is asked of it and that record and the later ones
// stay for the next import; a vault that cannot answer (locked) keeps that record alone. A record that cannot be
// read now stays too; one that is no record of this folder (damaged, cut short before any password was kept,
// another folder's, an older version's whole book) goes with nothing removed; a folder of such a name is not a
// file of ours, and stays. So does an unfinished copy of a record being extended.
void remove_leftover_passwords(Keepers keepers, const Book& book);

}  // namespace pellora::book
