#include "transfer/import_apply.hpp"

#include <algorithm>
#include <chrono>
#include <memory_resource>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "book/book_file.hpp"
#include "book/entry_locks.hpp"
#include "book/journal.hpp"
#include "book/owed_passwords.hpp"
#include "book/operations.hpp"
#include "cred/credentials.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"

namespace pellora::transfer {
namespace {

// Where the steps stopped: the first write whose step failed, and why.
struct Stopped {
    std::size_t at;
    Failure why;
};

bool keeps_password(const ImportWrite& write) { return write.password && write.entry.store != book::Store::none; }

// A former copy in the credential store of an entry that the book will keep elsewhere (a move into the vault, a
// replaced entry kept nowhere from now on, an earlier apply's move that this one finishes): the apply's record owes
// its removal, made once the book's lock is let go, as the book read again then decides.
bool owes_former_credentials(const ImportWrite& write) {
    return write.former && write.former->store == book::Store::credman && write.entry.store != book::Store::credman;
}

// Whether writes [0, count) keep a password in the credential store or take one from there: the store is then
// opened before addressbook.json.lock is taken, since its unlock prompt may wait for the person without end.
// Its calls never prompt: what other records owe, the early puts no longer needed and the stray copies, which an
// apply makes otherwise, leave what a locked store holds for later.
bool uses_credentials(const std::vector<ImportWrite>& writes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = writes[i];
        if ((keeps_password(write) && write.entry.store == book::Store::credman) ||
            (write.former && write.former->store == book::Store::credman))
            return true;
    }
    return false;
}

// The writes made ready (step 1): up to `count`, which a refused write or a failed draw of ids ends; for each,
// whether it adds an entry (`fresh`), and whether its password was kept before the book's lock (`early`).
struct Ready {
    std::size_t count = 0;
    std::optional<Failure> refused;
    std::vector<bool> fresh;
    std::vector<bool> early;
};

// Each write to save made ready: its fields prepared, and a new entry given its id: the one under which its
// password was kept before the lock, taken out of `early_ids` (by the export's password, one per export entry),
// else one drawn now. A replaced entry keeps its id: every page, window, workspace and pin that holds it goes on
// naming the same device.
Ready make_ready(std::vector<ImportWrite>& writes, std::unordered_map<const cred::Secret*, std::string>& early_ids) {
    Ready ready{writes.size(), {}, std::vector<bool>(writes.size(), false), std::vector<bool>(writes.size(), false)};
    std::vector<std::size_t> drawn;
    drawn.reserve(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (!writes[i].save) continue;
        if (auto prepared = book::prepare_fields(writes[i].entry); !prepared) {
            ready.count = i;
            ready.refused = prepared.failure();
            break;
        }
        ready.fresh[i] = writes[i].entry.id.empty();
        if (!ready.fresh[i]) continue;
        auto kept = writes[i].password && writes[i].entry.store == book::Store::credman
                        ? early_ids.find(writes[i].password)
                        : early_ids.end();
        if (kept == early_ids.end()) {
            drawn.push_back(i);
            continue;
        }
        writes[i].entry.id = std::move(kept->second);
        early_ids.erase(kept);
        ready.early[i] = true;
    }
    if (drawn.empty()) return ready;
    auto ids = book::new_ids(drawn.size());
    if (!ids) {
        ready.count = drawn.front();
        ready.refused = ids.failure();
        // A password kept early for a write past the end is one no write uses now.
        for (std::size_t i = ready.count; i < writes.size(); ++i)
            if (ready.early[i]) {
                early_ids.emplace(writes[i].password, std::move(writes[i].entry.id));
                writes[i].entry.id.clear();
                ready.early[i] = false;
            }
        return ready;
    }
    for (std::size_t k = 0; k < drawn.size(); ++k) writes[drawn[k]].entry.id = std::move((*ids)[k]);
    return ready;
}

// The writes whose password is kept in the credential store before the book's lock: a new entry's, under its
// fresh id, and a replaced entry's, written over its item under its own id (the entry's lock held, no other
// change of that entry's password can come between; what the item held is given back should the apply be
// refused).
bool kept_early(const ImportWrite& write, const Ready& ready, std::size_t i) {
    return i < ready.count && write.save && keeps_password(write) && write.entry.store == book::Store::credman;
}

using ById = std::pmr::unordered_map<std::string_view, const book::Entry*>;

// Step 3: the vault's passwords of writes [0, count) kept all at once with one seal (a seal the vault refuses
// changes nothing), journaled first: vault.json as it stands kept beside it with a few of the entries written, by
// which the next taker of its lock settles the change should the apply stop before it does. `journaled` tells the
// caller that the change is to be settled. The credential store's were all kept before the book's lock was taken.
std::optional<Failure> keep_vault_passwords(book::Keepers keepers, const std::filesystem::path& book_path,
                                            const std::vector<ImportWrite>& writes, std::size_t count,
                                            const std::vector<bool>& skipped, const ById& by_id, bool& journaled) {
    std::vector<std::size_t> vault;
    for (std::size_t i = 0; i < count; ++i)
        if (!skipped[i] && keeps_password(writes[i]) && writes[i].entry.store == book::Store::vault) vault.push_back(i);
    if (vault.empty()) return std::nullopt;
    // A few suffice: the book names all of them as written, or none, until another change of one of them.
    constexpr std::size_t deciding_entries = 16;
    std::vector<book::Versions> deciding;
    for (std::size_t k = 0; k < vault.size() && deciding.size() < deciding_entries; ++k) {
        const book::Entry& entry = writes[vault[k]].entry;
        auto now = by_id.find(entry.id);
        deciding.push_back(
            {entry.id, book::version_of(now == by_id.end() ? nullptr : now->second), book::version_of(&entry)});
    }
    if (auto kept = keepers.vault.keep_former(book_path, deciding); !kept) return kept.failure();
    journaled = true;
    std::vector<book::VaultAccess::Change> changes;
    changes.reserve(vault.size());
    for (std::size_t i : vault) changes.emplace_back(writes[i].entry.id, writes[i].password);
    if (auto before = keepers.vault.change_all(changes); !before) return before.failure();
    return std::nullopt;
}

// Step 5: the vault's former copies of the writes [0, done) removed with one seal (files only: the credential
// store's former copies are the record's). When the seal is refused, the first of them is where the steps stopped.
std::optional<Stopped> remove_former_vault_copies(book::Keepers keepers, const std::vector<ImportWrite>& writes,
                                                  std::size_t done, const std::vector<bool>& skipped) {
    std::vector<book::VaultAccess::Change> changes;
    std::size_t first = done;
    for (std::size_t i = 0; i < done; ++i) {
        if (skipped[i] || !writes[i].former || writes[i].former->store != book::Store::vault) continue;
        if (changes.empty()) first = i;
        changes.emplace_back(writes[i].former->id, nullptr);
    }
    if (changes.empty()) return std::nullopt;
    if (auto removed = keepers.vault.change_all(changes); !removed) return Stopped{first, removed.failure()};
    return std::nullopt;
}

// The book with the entries of writes [0, end) that save placed in it, and its text to write; nothing when no
// write saves an entry.
struct PlacedBook {
    book::Book book;
    book::BookText text;
};
// Each entry takes the place of the first entry with its id (find_entry's, as `by_id` holds it), or comes at the end:
// the book holds a replaced device where it was, under the same id, in every workspace it was in. The writes name each
// id once (a replaced entry is landed on once, a new one's id is drawn), so none takes the place of another write's.
// Each entry is copied once, straight into the book; the book's text as it stood is not: the placed text replaces it.
std::optional<PlacedBook> placed_book(const book::Book& book, const ById& by_id, const std::vector<ImportWrite>& writes,
                                      std::size_t end) {
    const auto saved =
        static_cast<std::size_t>(std::count_if(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(end),
                                               [](const ImportWrite& write) { return write.save; }));
    if (saved == 0) return std::nullopt;
    PlacedBook placed;
    placed.book.path = book.path;
    placed.book.present = book.present;
    placed.book.workspaces = book::clone_workspaces(book.workspaces);
    std::vector<book::Entry>& entries = placed.book.entries;
    entries.reserve(book.entries.size() + saved);
    entries.insert(entries.end(), book.entries.begin(), book.entries.end());
    for (std::size_t i = 0; i < end; ++i) {
        if (!writes[i].save) continue;
        const book::Entry& entry = writes[i].entry;
        if (auto at = by_id.find(entry.id); at != by_id.end())
            entries[static_cast<std::size_t>(at->second - book.entries.data())] = entry;
        else
            entries.push_back(entry);
    }
    placed.text = book::make_book_text(placed.book);
    return placed;
}

// What the record of the apply owes besides the passwords kept before the lock: the former credential-store copy
// of each entry the book is to keep elsewhere (owes_former_credentials), removed once the book names it kept
// nowhere, or keeps it in the vault and vault.json holds the password it gets there (the export's, or for an
// earlier apply's move that this one finishes, the one vault.json holds now, read under its lock). A vault that
// cannot tell which password it holds for an entry owes nothing for it: its credential-store copy stays, never the
// last copy of a password. `owing` tells, for each write, whether the record owes its former copy.
Result<std::vector<book::OwedPassword>> owed_under_lock(book::Keepers keepers, const std::vector<ImportWrite>& writes,
                                                        std::size_t count, const std::vector<bool>& skipped,
                                                        std::vector<bool>& owing) {
    std::vector<book::OwedPassword> owed;
    owing.assign(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = writes[i];
        if (skipped[i] || !owes_former_credentials(write)) continue;
        if (write.entry.store == book::Store::none) {
            owed.push_back({write.former->id, {}, true});
        } else if (keeps_password(write)) {
            auto tag = keepers.vault.tag(write.entry.id, *write.password);
            if (!tag) return tag.failure();
            owed.push_back({write.former->id, std::move(*tag)});
        } else {
            auto held = keepers.vault.read_current(write.entry.id);
            if (!held || !*held) continue;
            auto tag = keepers.vault.tag(write.entry.id, **held);
            if (!tag) continue;
            owed.push_back({write.former->id, std::move(*tag)});
        }
        owing[i] = true;
    }
    return owed;
}

// The ids of entries the book has whose passwords the writes made ready change, and those whose stray
// credential-store copy may go: each entry replaced or finished, each former copy's, each entry found the same whose
// password the vault keeps. A new entry's fresh id is no other launcher's to change: it is left out, so that an
// import of many new entries keeps nobody waiting (the ids share the lock file's bytes).
std::vector<std::string> changed_ids(const Applied& applied, const Ready& ready) {
    std::vector<std::string> ids;  // as a rule a few: an import of new entries changes none
    for (std::size_t i = 0; i < ready.count; ++i) {
        const ImportWrite& write = applied.writes[i];
        if (!ready.fresh[i] && !write.entry.id.empty()) ids.push_back(write.entry.id);
        if (write.former && write.former->id != write.entry.id) ids.push_back(write.former->id);
    }
    for (const book::Entry* same : applied.elsewhere) ids.push_back(same->id);
    return ids;
}

// Whether the steps under the book's lock read or write vault.json: its lock is then taken with the book's,
// before anything is written.
bool touches_vault(const Applied& applied, std::size_t count, const std::vector<bool>& skipped) {
    if (!applied.elsewhere.empty()) return true;
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = applied.writes[i];
        if (skipped[i]) continue;
        // A vault that holds the password of an entry whose former credential-store copy goes is read under its lock.
        if ((keeps_password(write) && write.entry.store == book::Store::vault) ||
            (write.former && write.former->store == book::Store::vault) ||
            (owes_former_credentials(write) && write.entry.store == book::Store::vault))
            return true;
    }
    return false;
}

// A sentence after a refusal's reason. A store's own words may end without a full stop; the sentence that follows
// them starts one of its own.
void said_after(Failure& why, std::string_view sentence) {
    if (!why.sentence.empty() && why.sentence.find_last_of(".!?") != why.sentence.size() - 1) why.sentence += '.';
    why.sentence += ' ';
    why.sentence += sentence;
}

// A refusal that leaves a password of this apply in a store until that store's next write here says so.
void said_not_given_back(Failure& why) { said_after(why, said::not_given_back_yet); }

// A copy in the credential store that an earlier apply, stopped between writing the book and removing the former
// copies, left for an entry that the book keeps in the vault: removed for each entry whose vault password this
// apply kept (unless its former copy is the credential store's, which the record owes), and each it found the same
// there with its password in the vault, never the last copy of a password: after the book's lock is let go, under
// the entries' locks, through a record of their own (book::remove_stray_credential_copies), each only while the book
// keeps it in the vault and vault.json, read again under its lock, holds the same password. As far as the store
// lets: a copy that no entry uses harms nobody.
void remove_stray_copies(book::Keepers keepers, const std::filesystem::path& book_path, const Applied& applied,
                         std::size_t done, const std::vector<bool>& skipped, const std::vector<bool>& fresh,
                         const ById& by_id) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < done; ++i) {
        const ImportWrite& write = applied.writes[i];
        const bool moved = write.former && write.former->store == book::Store::credman;
        if (!skipped[i] && !fresh[i] && keeps_password(write) && write.entry.store == book::Store::vault && !moved)
            ids.push_back(write.entry.id);
    }
    for (const book::Entry* same : applied.elsewhere) {
        auto now = by_id.find(same->id);
        if (now != by_id.end() && now->second->store == book::Store::vault) ids.push_back(same->id);
    }
    if (!ids.empty()) (void)book::remove_stray_credential_copies(keepers, book_path, ids);
}

// The apply's record of what it owes in the credential store (book/owed_passwords.hpp), its journal included, made at
// its first need; once the locks are let go, whatever way the apply leaves, what it owes is made (each journal line
// settled forward or back as the book then names its entry), and the record goes when it all is.
class ApplyRecord {
public:
    ApplyRecord(book::Keepers keepers, std::filesystem::path book_path)
        : keepers_(keepers), book_path_(std::move(book_path)) {}
    ~ApplyRecord() {
        try {
            (void)make();
        } catch (...) {  // the record stays for the next open of the credential store
        }
    }
    ApplyRecord(const ApplyRecord&) = delete;
    ApplyRecord& operator=(const ApplyRecord&) = delete;

    // The token that the record's journal lines name their former copies by (the record made for it).
    Result<std::string> token() {
        if (auto opened = open(); !opened) return opened.failure();
        return record_->token();
    }
    Result<void> owe(std::vector<book::OwedPassword> more) {
        if (more.empty()) return ok();
        if (auto opened = open(); !opened) return opened;
        for (const book::OwedPassword& one : more) journaled_ = journaled_ || !one.now.empty();
        return record_->owe(std::move(more));
    }
    // What is owed made, with the locks let go. `all_named`: the book this apply put in place names every id the
    // record owes kept in the credential store, as this apply wrote it (a fresh id it drew), and none is a former
    // copy's nor a journal line's: they owe nothing, so the book need not be read again.
    Result<void> make(bool all_named = false) {
        if (!record_) return ok();
        std::optional<book::OwedRecord> record = std::exchange(record_, std::nullopt);
        if (all_named && !journaled_) {
            record->done();
            return ok();
        }
        return book::make_owed(keepers_, *record);
    }

    // What is owed made after a refusal before the book went in place: the journal's lines settled back, without
    // the book (it names every entry as it was).
    Result<void> undo() {
        if (!record_) return ok();
        std::optional<book::OwedRecord> record = std::exchange(record_, std::nullopt);
        return book::make_owed_refused(keepers_, *record);
    }

private:
    Result<void> open() {
        if (record_) return ok();
        auto made = book::OwedRecord::make(book_path_);
        if (!made) return made.failure();
        record_.emplace(std::move(*made));
        return ok();
    }

    book::Keepers keepers_;
    std::filesystem::path book_path_;
    std::optional<book::OwedRecord> record_;
    bool journaled_ = false;
};

// The writes of one commit: those of a batch of replaced entries (`only`, by id), or every write of the plan but
// those of the entries that other batches replace (`not_these`): a plan made again on a book that holds an entry an
// earlier batch committed finds it the same or, changed by another launcher since, a conflict whose choice this
// apply has already carried out.
struct Scope {
    const std::set<std::string>* only = nullptr;
    const std::set<std::string>* not_these = nullptr;
};

bool replaces(const ImportWrite& write) { return write.save && !write.entry.id.empty(); }

// The plan cut down to the writes of `scope`.
void keep_in_scope(Applied& applied, const Scope& scope) {
    if (scope.only) {
        std::erase_if(applied.writes, [&](const ImportWrite& write) {
            return !replaces(write) || !scope.only->contains(write.entry.id);
        });
        applied.elsewhere.clear();
        return;
    }
    if (!scope.not_these || scope.not_these->empty()) return;
    std::erase_if(applied.writes, [&](const ImportWrite& write) {
        return !write.entry.id.empty() && scope.not_these->contains(write.entry.id);
    });
    std::erase_if(applied.elsewhere, [&](const book::Entry* same) { return scope.not_these->contains(same->id); });
}

// One commit of the apply: the writes of `scope` carried out, from the entries' locks to the book in place and
// what the record owes made (see carry_out; its wait budget is the caller's).
Carried carry_out_part(book::Keepers keepers, const std::filesystem::path& book_path, const ImportSource& source,
                       std::vector<book::Entry>& mine, Applied& applied, std::map<std::string, Owed>& owed,
                       const Scope& scope) {
    Carried out;

    // Step 1 on the plan made before the lock. A write refused, or the first new one when no ids could be drawn,
    // ends them.
    keep_in_scope(applied, scope);
    std::unordered_map<const cred::Secret*, std::string> early_ids;
    Ready ready = make_ready(applied.writes, early_ids);
    // Opening the store makes first what records no process holds owe there (a killed import's, a refused delete's),
    // outside the book's lock. An apply that does not use the store makes it as far as the store answers unopened:
    // a locked one keeps it for later. So does one with nothing to write, or whose first write is refused.
    if (!uses_credentials(applied.writes, ready.count))
        book::make_all_owed(keepers, book_path);
    else if (auto closed = book::open_credentials(keepers, book_path)) {
        out.refused = Failure{std::move(*closed)};
        return out;
    }
    if (ready.count == 0 && applied.elsewhere.empty()) {
        out.refused = ready.refused;
        return out;
    }

    // The lock of every entry of the book whose password the commit changes, taken once the credential store is open
    // and before the book's, held across those entries' credential-store and vault calls to the end: no other
    // launcher's save, delete or import of one of them comes between the steps below, so that an item written over
    // early is one no other change of its entry touches until the book names what was put there, or its former copy is
    // put back. Declared before everything that calls the stores, it is let go last.
    book::EntryLocks locks(book_path);
    if (auto taken = locks.take(changed_ids(applied, ready)); !taken) {
        out.refused = taken.failure();
        return out;
    }

    // The credential store's passwords of the new and replaced entries kept before the book's lock is taken, the
    // record naming first what a kill there would leave (a new entry's fresh id; a replaced entry's journal line,
    // its item's former copy kept beside it): however long the store takes, nobody waits for the book. Declared
    // before every lock file, the record is made after they are let go.
    ApplyRecord record(keepers, book_path);
    std::pmr::monotonic_buffer_resource arena;  // the indexes' nodes, given back at once
    // The locks of the steps below, let go in this order.
    std::optional<book::BookReading> reading;
    std::unique_ptr<book::VaultAccess::FileHold> vault_lock;
    std::optional<store::SplitWrite> flushing;
    bool vault_journaled = false;  // the vault's change journaled, to be settled under its lock
    // A refusal puts back what the apply wrote over, and says when something could not be: the book keeps its bytes
    // and every store what it held. The vault's file goes back under its lock; the credential store's items once the
    // locks are let go (nobody waits for the book meanwhile), as the record settles them on the book as it is. What
    // the store did not take back stays in the record for the store's next open.
    auto refuse = [&](Failure why) {
        const bool vault_back = !std::exchange(vault_journaled, false) || keepers.vault.settle_former(false);
        flushing.reset();
        vault_lock.reset();
        reading.reset();
        if (!record.undo() || !vault_back) said_not_given_back(why);
        out.refused = std::move(why);
        return std::move(out);
    };
    // The replaced entries' items written over early, by id and password, whatever plan wrote them.
    std::set<std::pair<std::string, const cred::Secret*>> over;
    bool given_back_first = false;
    // Every password of the plan `applied` that the credential store is to keep and has not been kept yet, kept
    // now, with no lock file held: the record made to owe first what a kill would leave (a fresh id; a replaced
    // entry's versions and what its item held, kept beside it under the record's token), then each put. What this
    // process still owes the store from an earlier refusal is given back first (that of an entry whose lock the apply
    // holds under that lock, any other only where its lock is free), so that what is read is what the store is to
    // hold.
    auto keep_early = [&]() -> std::optional<Failure> {
        std::vector<std::size_t> to_keep;
        bool replaced = false;
        for (std::size_t i = 0; i < ready.count; ++i) {
            if (!kept_early(applied.writes[i], ready, i) || ready.early[i]) continue;
            to_keep.push_back(i);
            replaced = replaced || !ready.fresh[i];
        }
        if (to_keep.empty()) return std::nullopt;
        std::string token;
        if (replaced) {
            auto made = record.token();
            if (!made) return made.failure();
            token = std::move(*made);
            if (!std::exchange(given_back_first, true) && keepers.credential_give_backs)
                keepers.credential_give_backs->make_kept(keepers.credentials, locks);
        }
        std::vector<book::OwedPassword> first;
        first.reserve(to_keep.size());
        std::vector<std::optional<cred::Secret>> formers(to_keep.size());
        {
            // The book's entries by id, for the replaced entries only, read now that their locks are held: the
            // version a journal line names as it was is the one the book names, not the plan's copy, which another
            // launcher's change before these locks may have left behind (a kill then would keep this write under
            // that launcher's fields).
            ById planned(&arena);
            std::optional<book::Book> named;
            if (replaced) {
                auto read = book::read_book(book_path);
                if (!read) return read.failure();
                named.emplace(std::move(*read));
                planned.reserve(named->entries.size());
                for (const book::Entry& entry : named->entries) planned.emplace(entry.id, &entry);
            }
            for (std::size_t k = 0; k < to_keep.size(); ++k) {
                const ImportWrite& write = applied.writes[to_keep[k]];
                if (ready.fresh[to_keep[k]]) {
                    first.push_back({write.entry.id, {}});
                    continue;
                }
                auto held = book::read_current_password(keepers, write.entry);
                if (!held) return held.failure();
                formers[k] = std::move(*held);
                auto now = planned.find(write.entry.id);
                first.push_back({.id = write.entry.id,
                                 .was = book::version_of(now == planned.end() ? nullptr : now->second),
                                 .now = book::version_of(&write.entry),
                                 .former = formers[k] ? token : std::string()});
            }
        }
        if (auto noted = record.owe(std::move(first)); !noted) return noted.failure();
        for (std::size_t k = 0; k < to_keep.size(); ++k) {
            const std::size_t i = to_keep[k];
            ImportWrite& write = applied.writes[i];
            if (!ready.fresh[i]) {
                if (formers[k])
                    if (auto kept = book::keep_former_credential(keepers, write.entry.id, token, *formers[k]); !kept)
                        return kept.failure();
                over.emplace(write.entry.id, write.password);
            }
            if (auto put = book::put_entry_password(keepers, write.entry, *write.password); !put) return put.failure();
            ready.early[i] = true;
        }
        return std::nullopt;
    };
    if (auto stopped = keep_early()) return refuse(std::move(*stopped));

    // Under addressbook.json.lock from here to the book in place: the plan made again on the book as it is now,
    // when it is not the one planned on, each new entry that was kept early under its id, each replaced one whose
    // item was written over early marked so, the others made ready anew. A plan made again that keeps a password
    // in the credential store not kept yet (an entry another launcher changed meanwhile) lets go of the book's
    // lock, keeps it, and takes the lock again: no credential-store call is made under it. A book that another
    // launcher changes again each time refuses the apply after a few rounds. An item written over early that the
    // last plan no longer writes gets its former copy back as the record settles it: the book names it as it was.
    constexpr int most_rounds = 4;
    book::Book book{book_path};
    for (int round = 1;; ++round) {
        reading.emplace(book::lock_and_read_book(book_path));
        book = book::Book{book_path};
        if (auto taken = book::take_reading(book, *reading); !taken) {
            if (ready.count != 0) return refuse(taken.failure());
            out.refused = ready.refused;  // nothing was to be written but what the book cannot take now
            return out;
        }
        if (book.entries == mine) break;
        for (std::size_t i = 0; i < ready.count; ++i)
            if (ready.early[i] && ready.fresh[i])
                early_ids.emplace(applied.writes[i].password, applied.writes[i].entry.id);
        mine = book::clone_entries(book.entries);
        applied = plan_and_apply(mine, source.theirs, source.index, source.choices, owed);
        keep_in_scope(applied, scope);
        ready = make_ready(applied.writes, early_ids);
        bool to_keep = false;
        for (std::size_t i = 0; i < ready.count; ++i) {
            const ImportWrite& write = applied.writes[i];
            if (kept_early(write, ready, i) && !ready.fresh[i])
                ready.early[i] = over.contains({write.entry.id, write.password});
            to_keep = to_keep || (kept_early(write, ready, i) && !ready.early[i]);
        }
        // An entry the plan made again changes besides those locked (one another launcher added or changed
        // meanwhile): its lock is taken now without waiting, under the book's lock, where no wait is made; one
        // another holder has refuses the apply, nothing of it written.
        for (const std::string& id : changed_ids(applied, ready)) {
            auto taken = locks.try_take(id);
            if (!taken) return refuse(taken.failure());
            if (!*taken) return refuse(fail(said::book_busy));
        }
        if (!to_keep) break;
        if (round == most_rounds) return refuse(fail(said::book_busy));
        reading.reset();
        if (auto stopped = keep_early()) return refuse(std::move(*stopped));
    }
    std::vector<ImportWrite>& writes = applied.writes;
    const std::size_t count = ready.count;

    // The first entry of each id, as find_entry gives it, without searching the book once per write.
    ById by_id(&arena);
    by_id.reserve(book.entries.size());
    for (const book::Entry& entry : book.entries) by_id.emplace(entry.id, &entry);
    std::vector<bool> skipped(count, false);  // a write that would finish what is no longer as it was left
    for (std::size_t i = 0; i < count; ++i) {
        if (writes[i].save) continue;
        auto at = by_id.find(writes[i].entry.id);
        const book::Entry* now = at == by_id.end() ? nullptr : at->second;
        auto left = owed.find(writes[i].entry.id);
        skipped[i] = left == owed.end() || !now || !(*now == left->second.saved);
    }

    // Every other lock file written under is taken before the first write: a busy vault refuses here.
    if (touches_vault(applied, count, skipped)) {
        auto held = keepers.vault.hold_file();
        if (!held) return refuse(held.failure());
        vault_lock = std::move(*held);
    }
    // A vault journal left by an import stopped between the vault's seal and the book's rename is settled before
    // this commit writes the book, whether or not it changes the vault, its vault locked here or not: settled later,
    // it would be judged against a book it never knew (an entry replaced here named in neither of its versions).
    if (!vault_lock) {
        auto held = keepers.vault.hold_left_journal(book_path);
        if (!held) return refuse(held.failure());
        vault_lock = std::move(*held);
    }

    // Step 2: the book with every entry placed, written and flushed beside the file before any password is
    // touched under the lock, and the record made to owe what the steps under it make: a full disk or a name
    // taken by a folder is met here, with every store as it was but for the passwords kept early.
    std::optional<PlacedBook> placed = placed_book(book, by_id, writes, count);
    // This process's writers of the book wait from here.
    flushing.emplace(book_path, book::book_write_options);
    if (placed)
        if (auto written = flushing->write(placed->text.text); !written) return refuse(written.failure());
    std::vector<bool> owing;  // the writes whose former credential-store copy the record owes
    auto more = owed_under_lock(keepers, writes, count, skipped, owing);
    if (!more) return refuse(more.failure());
    if (auto noted = record.owe(std::move(*more)); !noted) return refuse(noted.failure());

    // Steps 3 and 4: the book's rename is the one point of commit.
    if (auto stopped = keep_vault_passwords(keepers, book_path, writes, count, skipped, by_id, vault_journaled))
        return refuse(std::move(*stopped));
    if (placed) {
        if (auto written = book::write_placed(placed->book, std::move(placed->text), *flushing); !written)
            return refuse(written.failure());
        out.book = std::move(placed->book);
    }

    // Step 5, and what is owed, read while no other process changes the book or its entries' passwords: the
    // vault's former copies (files only).
    auto removal = remove_former_vault_copies(keepers, writes, count, skipped);
    const std::size_t removed = removal ? removal->at : count;
    // The vault's change is the book's now: its former file goes (else the next taker of the lock settles it so).
    if (std::exchange(vault_journaled, false)) (void)keepers.vault.settle_former(true);
    // What is owed from now on: a vault's former copy not removed, and a credential-store one that the record does
    // not owe (a vault that could not tell its password). The writes hold what they finish themselves, so that
    // nothing they read below goes with what is dropped here.
    auto still_owed = [&](std::size_t i) {
        const ImportWrite& write = writes[i];
        owed.insert_or_assign(write.entry.id,
                              Owed{book::clone_entry(write.entry),
                                   std::make_shared<const book::Entry>(book::clone_entry(*write.former))});
    };
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = writes[i];
        const bool left = write.former && (write.former->store == book::Store::vault ? i >= removed : !owing[i]);
        if (!skipped[i] && left)
            still_owed(i);
        else
            owed.erase(write.entry.id);
    }

    // The locks let go; then the credential store's calls: what the record owes made (the journal's former copies
    // dropped, the early puts no longer needed and the former copies of the entries kept elsewhere from now on
    // removed), and the stray copies removed.
    flushing.reset();
    vault_lock.reset();
    reading.reset();
    const bool formers = std::find(owing.begin(), owing.end(), true) != owing.end();
    // Every id owed is one the book now names as written, unless an early put was no longer needed or a former
    // copy is owed.
    auto made = record.make(out.book && early_ids.empty() && !formers);
    if (!made)
        // The record stays for the store's next open; the next apply of the same import opens it to finish them.
        for (std::size_t i = 0; i < count; ++i)
            if (owing[i]) still_owed(i);
    remove_stray_copies(keepers, book_path, applied, count, skipped, ready.fresh, by_id);

    if (removal || !made) {
        // The book and the passwords are in place: the refusal says so before its reason.
        out.refused = removal ? removal->why : made.failure();
        if (out.book) out.refused->sentence = std::string(said::import_copies_left) + " " + out.refused->sentence;
    } else if (ready.refused) {
        out.refused = ready.refused;
    }
    if (!out.refused)
        for (const ImportWrite& write : writes) out.written += write.save ? 1 : 0;
    return out;
}

// How many replaced entries one commit takes: the first a few, each next as many as took about a second of the
// last (the credential store's calls are most of it), within bounds. Each entry's lock is held from its batch's
// first write to its commit: another launcher's change of it waits about that long, never past its bound.
constexpr std::size_t first_batch = 16;
constexpr std::size_t most_in_batch = 64;
constexpr std::chrono::milliseconds batch_time{1000};

std::size_t next_batch_size(std::size_t entries, std::chrono::steady_clock::duration took) {
    if (took <= std::chrono::steady_clock::duration::zero()) return most_in_batch;
    const auto fits = static_cast<std::size_t>(entries * std::chrono::duration<double>(batch_time).count() /
                                               std::chrono::duration<double>(took).count());
    return std::clamp<std::size_t>(fits, 1, most_in_batch);
}

// The ids of the book entries the plan replaces, ascending, up to its first write that cannot be saved (whose
// refusal, when there is one, `unsaveable` tells): the writes after it wait for a later apply, as the writes after a
// refused one always do.
std::vector<std::string> replaced_in_order(const std::vector<ImportWrite>& writes, std::optional<Failure>& unsaveable) {
    std::vector<std::string> ids;
    // An import that replaces nothing is one commit, which finds its unsaveable write itself.
    if (std::none_of(writes.begin(), writes.end(), replaces)) return ids;
    for (const ImportWrite& write : writes) {
        if (!write.save) continue;
        book::Entry ready = write.entry;
        if (auto prepared = book::prepare_fields(ready); !prepared) {
            unsaveable = prepared.failure();
            break;
        }
        if (replaces(write)) ids.push_back(write.entry.id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// The ids the writes of a commit saved.
void note_saved(const Applied& applied, std::set<std::string>& saved) {
    for (const ImportWrite& write : applied.writes)
        if (write.save) saved.insert(write.entry.id);
}

}  // namespace

Carried carry_out(book::Keepers keepers, const std::filesystem::path& book_path, const ImportSource& source,
                  std::vector<book::Entry>& mine, Applied& applied, std::map<std::string, Owed>& owed) {
    // Every lock the apply waits for, in every commit and round and in what it makes after them, shares one wait's
    // bound: another launcher keeping one answers within it in all, not once per take. Made first, it outlives the
    // records made when each commit leaves.
    store::WaitBudget waits;
    Carried out;
    std::optional<Failure> unsaveable;
    const std::vector<std::string> replaced = replaced_in_order(applied.writes, unsaveable);
    std::set<std::string> saved;  // the entries this apply saved, which a plan made again finds the same

    // The replaced entries in batches, ascending by id, each committed on its own: its entries' locks taken (nothing
    // else held), their former copies kept and journaled and the passwords written, the book put in place with those
    // entries replaced, the former copies dropped, the locks let go. Another launcher's change of an entry this apply
    // has committed, or not reached yet, goes through meanwhile; a kill leaves each batch as the journal settles it.
    // The first commit carries the first batch and every other write (the new entries in the export's order
    // among them): an import of a few replaced entries is one commit, every lock file it writes under taken before
    // its first write, and whatever refuses it has written nothing. Each later batch's writes come from the plan
    // made again on the book as the last commit left it.
    std::optional<Failure> copies_left;  // a committed batch whose former copies were not all removed
    std::optional<Failure> stopped;      // the first commit's write that cannot be saved, and what came before it
    std::size_t size = first_batch;
    for (std::size_t next = 0;;) {
        const bool first = next == 0;
        const std::size_t end = std::min(replaced.size(), next + size);
        const std::set<std::string> batch(replaced.begin() + static_cast<std::ptrdiff_t>(next),
                                          replaced.begin() + static_cast<std::ptrdiff_t>(end));
        const std::set<std::string> later(replaced.begin() + static_cast<std::ptrdiff_t>(end), replaced.end());
        const auto began = std::chrono::steady_clock::now();
        Carried part = carry_out_part(keepers, book_path, source, mine, applied, owed,
                                      first ? Scope{nullptr, &later} : Scope{&batch, nullptr});
        // A write that cannot be saved ends the first commit's writes there, but the batches of the replaced
        // entries before it in the plan: the writes before a refused one stay saved, those after it wait.
        const bool at_unsaveable =
            first && part.refused && unsaveable && part.refused->sentence == unsaveable->sentence;
        if (part.refused && !part.book && !at_unsaveable) {
            // What earlier commits saved stays saved, and the answer says so after this one's refusal: the
            // import waits in its slot, and applying it again takes the rest.
            out.refused = std::move(part.refused);
            if (!first) said_after(*out.refused, said::import_saved_before);
            out.written = 0;
            return out;
        }
        if (part.book) {
            out.book = std::move(part.book);
            note_saved(applied, saved);
            for (const ImportWrite& write : applied.writes) out.written += write.save ? 1 : 0;
        }
        if (at_unsaveable)
            stopped = std::move(part.refused);
        else if (part.refused && !copies_left)
            // In the book with its passwords, but for former copies not all removed: what it left owed waits for
            // the store's next open, and the other batches go on.
            copies_left = std::move(part.refused);
        if (end == replaced.size()) break;
        size = next_batch_size(end - next, std::chrono::steady_clock::now() - began);
        next = end;
        // The plan's writes point into `mine`: it becomes the book as written, and the plan is made again on it.
        if (out.book) mine = book::clone_entries(out.book->entries);
        applied = plan_and_apply(mine, source.theirs, source.index, source.choices, owed);
    }
    if (replaced.size() > first_batch) {
        // The answer's counts are those of a plan made on the book as the last commit left it, but for the entries
        // this apply saved itself: written, not same.
        if (out.book) mine = book::clone_entries(out.book->entries);
        applied = plan_and_apply(mine, source.theirs, source.index, source.choices, owed);
        for (const book::Entry* same : applied.found_same) applied.same -= saved.contains(same->id) ? 1 : 0;
    }
    out.refused = stopped ? std::move(stopped) : std::move(copies_left);
    if (out.refused) out.written = 0;
    return out;
}

}  // namespace pellora::transfer
