#pragma once
// Between opening an export and writing it: what each of its entries would be to this address book (the plan),
// and the writes that the person's choices make of it. Pure functions: no file, no lock, no state.
//
//   auto index = index_export(payload.entries, payload.passwords);  // once, when the export is opened
//   auto plan = plan_import(book_entries, payload.entries, index);  // one item per export entry, in its order
//   auto applied = plan_and_apply(book_entries, payload.entries, index, choices);  // its writes, counts
//
// Entries of one export with different ids are different devices: an export carries every device of its book,
// several at one factory address and user among them. An export entry lands on the first book entry with its id
// (exact bytes); else on the first book entry with its address (ASCII case aside) and its user (exact) that no
// export entry names by id and no earlier one landed on; else it is new. Nothing is trimmed. It is twice only
// when its id repeats an earlier export entry's, or when it lands on a book entry an earlier one landed on.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "cred/secret.hpp"
#include "json/value.hpp"
#include "result/result.hpp"

namespace pellora::transfer {

enum class ItemKind { fresh, same, conflict, twice };  // written "new", "same", "conflict", "twice"

struct ImportItem {
    ItemKind kind = ItemKind::fresh;
    book::Entry theirs;  // fresh, conflict, twice: the export's entry
    book::Entry mine;    // conflict: the book's entry as it is
    std::string id;      // same: the book entry's id
};

const char* item_kind_word(ItemKind kind);

// The person's decision for one conflict.
enum class Choice { keep, replace };
// "keep" or "replace", also as an object with that one key and null; else "unknown variant `{}`, expected
// `keep` or `replace`".
Result<void> read_value(const json::Value& v, Choice& out);

// One change of the address book and its passwords, carried out in this order: save `entry` (unless `save` is
// false: an earlier apply saved it already), keep `password` in the saved entry's store, then remove the
// password that `former` names from its store.
//
// The password and the book's former entry are not copied: they are the export's password and the book's entry,
// which the writes must not outlive. So no import holds each of its passwords twice, and none is copied only to be
// wiped again. What an earlier apply owes is held by the write that may finish it (`owed_former`): carrying the
// writes out brings the owed entries up to date, which drops or replaces the ones finished meanwhile.
struct ImportWrite {
    book::Entry entry;                       // a new entry has an empty id and gets a fresh one when saved
    const cred::Secret* password = nullptr;  // the export's, for the entry's store
    const book::Entry* former = nullptr;     // the book entry whose password leaves its old store
    bool save = true;
    std::shared_ptr<const book::Entry> owed_former;  // `former`, when it is what an earlier apply owes
};

// What an earlier apply saved without finishing it, by the saved entry's id: the former store it still has to
// empty. It is finished only while the entry is exactly as saved, so that nothing changed since is written over.
struct Owed {
    book::Entry saved;
    std::shared_ptr<const book::Entry> former;  // never null
};

struct Applied {
    std::vector<ImportWrite> writes;  // in plan order
    // Book entries found the same, kept in the vault, whose password the export carries: where an earlier apply
    // of it that stopped in the middle may have left a copy in the credential store of a password it moved.
    std::vector<const book::Entry*> elsewhere;
    // The book entries found the same, counted in `same`: an apply that commits in batches tells those it wrote
    // itself from the ones the person's book already had.
    std::vector<const book::Entry*> found_same;
    std::uint64_t kept = 0;
    std::uint64_t same = 0;
    std::uint64_t twice = 0;
};

// The export's entries as every plan of them reads them, found once when the export is opened: for each entry,
// in the export's order, the export's password for it (null when it carries none) and whether an earlier entry
// of the export has its id (it then names the device that one names). An apply makes its plan again on the book
// as it finds it, up to a few times; the export itself stays as it was opened, and an import of thousands of
// entries is not looked up by id again each time. It points into `passwords`, which must outlive it.
struct ExportIndex {
    std::vector<const cred::Secret*> passwords;
    std::vector<bool> repeated;
};
ExportIndex index_export(const std::vector<book::Entry>& theirs, const std::map<std::string, cred::Secret>& passwords);

// `index` is index_export's of `theirs`.
std::vector<ImportItem> plan_import(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs,
                                    const ExportIndex& index);

// The writes of the plan that plan_import makes, in its order, and its counts. A conflict is replaced only when
// the choices map its export id to replace. A new entry keeps its export store when the export carries its
// password, else it is saved with none; a replaced conflict keeps the book entry's store unless the export
// carries its password, and then names the book entry as former when the password leaves another store than
// none.
//
// An entry that an earlier apply left owing and that the export finds the same gets a write that does not save
// it (`save` false) but may finish it; it is counted as same all the same. A conflict never finishes one: the
// person's choice stands.
//
// The writes point into `mine`, the export's passwords and `owed`, which must outlive them.
Applied plan_and_apply(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs,
                       const ExportIndex& index, const std::map<std::string, Choice>& choices,
                       const std::map<std::string, Owed>& owed = {});

}  // namespace pellora::transfer
