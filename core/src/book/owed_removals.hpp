#pragma once
// The removals of kept passwords that deletes owe and could not make yet. A delete records the removal it owes
// before the book is written without the entry, and drops it once the removal is made: so a delete refused by a
// store locked again since it was opened, killed or cut short, leaves behind no password that nothing removes.
// The next change that opens that store makes what is owed there.
//
// The record is addressbook.owed beside addressbook.json, read and replaced whole under addressbook.json.lock:
// one compact JSON object naming the data folder it belongs to and each owed removal by the entry's id and its
// store, {"folder":"…","owed":[{"id":"…","store":"credman"}]}. A copied data folder's record is not ours (the
// credential store is shared by every data folder of the user) and goes with nothing removed.
//
//   // addressbook.json.lock held (`reading`), the store opened before the lock was taken:
//   book::make_owed_removals(keepers, book_path, book::Store::credman, ids_the_book_names);
//   if (auto owed = book::owe_removal(book.path, id, store); !owed) return owed.failure();   // before the book
//   … the book written without the entry; the removal made …
//   book::removal_made(book.path, id, store);
#include <filesystem>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "book/passwords.hpp"
#include "json/value.hpp"
#include "result/result.hpp"

namespace pellora::book {

struct OwedRemoval {
    std::string id;
    Store store = Store::none;
};

Result<void> read_value(const json::Value& v, OwedRemoval& out);

// Where the record of the book at `book_path` lies.
std::filesystem::path owed_removals_path(const std::filesystem::path& book_path);

// What the record of this data folder owes, in the order owed; nothing for a missing, damaged or foreign record.
std::vector<OwedRemoval> owed_removals(const std::filesystem::path& book_path);

// The removal recorded, flushed to the disk, before the book is written without the entry. Under the book's lock
// file. "cannot write {}: {}" and the atomic write's other sentences; nothing else is written then.
Result<void> owe_removal(const std::filesystem::path& book_path, const std::string& id, Store store);

// The removal made: it leaves the record (the record goes when it owes nothing). Under the book's lock file. A
// record that cannot be written keeps it: making it again later removes nothing that is there.
void removal_made(const std::filesystem::path& book_path, const std::string& id, Store store);

// Each removal owed in `store` made, but for the ids in `named_again` (the book, read under its lock file, names
// them again: a refused delete, a save of the same id), which owe nothing and leave the record as they are. Made
// ones leave it too; a refusal of the store keeps that one and the later ones. Under the book's lock file, and only
// for a store opened before it was taken: the store's calls here never prompt.
void make_owed_removals(Keepers keepers, const std::filesystem::path& book_path, Store store,
                        const std::vector<std::string>& named_again);

}  // namespace pellora::book
