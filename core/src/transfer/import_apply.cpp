#include "transfer/import_apply.hpp"

#include <algorithm>
#include <memory_resource>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "book/entry_locks.hpp"
#include "book/owed_passwords.hpp"
#include "book/operations.hpp"
#include "cred/credentials.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"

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

// The passwords an apply has kept, each with what its store held under the id just before, so that they can
// be given back: the store then holds what it held, where it still holds what the apply put. Until the book names
// them (settle), whatever way the apply leaves, an exception included, gives them all back.
class KeptPasswords {
public:
    explicit KeptPasswords(book::Keepers keepers) : keepers_(keepers) {}
    ~KeptPasswords() {
        if (settled_) return;
        try {
            (void)take_back();
        } catch (...) {  // what cannot be given back now stays kept by its store for its next write
        }
    }
    KeptPasswords(const KeptPasswords&) = delete;
    KeptPasswords& operator=(const KeptPasswords&) = delete;

    // Room for `more` of the credential store's.
    void expect(std::size_t more) { credentials_.reserve(credentials_.size() + more); }
    void credential(const ImportWrite& write, std::optional<cred::Secret> before) {
        credentials_.push_back(Kept{write.entry.id, write.password, std::move(before)});
    }
    // The vault's, kept with one seal after the last plan: its writes stay where they are to the end of the apply, so
    // they are named by their write, and an id is copied only to be given back.
    void vault(const std::vector<ImportWrite>& writes, const std::vector<std::size_t>& which,
               book::VaultAccess::Before before) {
        vault_.reserve(vault_.size() + which.size());
        for (std::size_t k = 0; k < which.size(); ++k)
            vault_.push_back(KeptInVault{&writes[which[k]], std::move(before[k])});
    }
    // Every password kept given back, the vault's with one seal. False when a store could not take one back
    // now: that store keeps it, to give it back before its next write here.
    bool take_back() {
        bool all = true;
        if (auto back = given_back(vault_); !back.empty()) all = keepers_.vault.give_back(std::move(back)) && all;
        if (auto back = given_back(credentials_); !back.empty())
            all = book::give_back_credentials(keepers_, std::move(back)) && all;
        return all;
    }
    // The credential store's passwords kept under fresh ids that the apply no longer needs: no longer given back
    // here. The apply's record names them, and they go once the book's lock is let go (no entry names them).
    void forget(const std::unordered_set<std::string_view>& ids) {
        std::erase_if(credentials_, [&](const Kept& one) { return ids.contains(one.id); });
    }
    // The credential store's passwords put over items that the apply no longer needs, by id and password: handed to
    // `other`, which gives them back. (One id may have had another password put over it since, which stays.)
    void hand_over(const std::set<std::pair<std::string, const cred::Secret*>>& items, KeptPasswords& other) {
        for (auto one = credentials_.begin(); one != credentials_.end();) {
            if (!items.contains({one->id, one->password})) {
                ++one;
                continue;
            }
            other.credentials_.push_back(std::move(*one));
            one = credentials_.erase(one);
        }
    }
    // The book names them now: they stay.
    void settle() { settled_ = true; }

private:
    struct Kept {
        std::string id;
        const cred::Secret* password;
        std::optional<cred::Secret> before;

        book::GiveBack given_back() { return {std::move(id), password->copy(), std::move(before)}; }
    };
    struct KeptInVault {
        const ImportWrite* write;
        std::optional<cred::Secret> before;

        book::GiveBack given_back() { return {write->entry.id, write->password->copy(), std::move(before)}; }
    };
    // All of `kept`, taken out of it, latest first.
    template <class One>
    static std::vector<book::GiveBack> given_back(std::vector<One>& kept) {
        std::vector<book::GiveBack> back;
        back.reserve(kept.size());
        for (auto one = kept.rbegin(); one != kept.rend(); ++one) back.push_back(one->given_back());
        kept.clear();
        return back;
    }

    book::Keepers keepers_;
    std::vector<Kept> credentials_;
    std::vector<KeptInVault> vault_;
    bool settled_ = false;
};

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

// What the apply's record owes for a replaced entry's password written over its credential-store item while the
// book still names the entry as it was (`now`): should the book never come to name the entry kept there (the
// process killed first), the item goes. No entry of that id now: once the book names none still. Kept nowhere now:
// once the book names it kept nowhere still. Kept in the vault now: once the book keeps it in the vault still and
// vault.json holds the password it has there now; a vault that cannot say so (locked, or holding none) owes it as this
// apply's own put: it goes once the book keeps the entry elsewhere than the credential store still, while vault.json
// holds a password for it. Kept in the credential store now: nothing, the item is the entry's either way.
std::optional<book::OwedPassword> owed_over(book::Keepers keepers, const ImportWrite& write, const book::Entry* now) {
    if (!now) return book::OwedPassword{write.entry.id, {}, false};
    if (now->store == book::Store::none) return book::OwedPassword{write.entry.id, {}, true};
    if (now->store != book::Store::vault) return std::nullopt;
    const book::OwedPassword own_put{.id = write.entry.id, .put = true};
    auto held = keepers.vault.read(write.entry.id);
    if (!held || !*held) return own_put;
    auto tag = keepers.vault.tag(write.entry.id, **held);
    if (!tag) return own_put;
    return book::OwedPassword{write.entry.id, std::move(*tag), false};
}

// Step 3: the vault's passwords of writes [0, count) kept all at once with one seal, noted in `kept` (a seal the
// vault refuses changes nothing). The credential store's were all kept before the book's lock was taken.
std::optional<Failure> keep_vault_passwords(book::Keepers keepers, const std::vector<ImportWrite>& writes,
                                            std::size_t count, const std::vector<bool>& skipped, KeptPasswords& kept) {
    std::vector<std::size_t> vault;
    for (std::size_t i = 0; i < count; ++i)
        if (!skipped[i] && keeps_password(writes[i]) && writes[i].entry.store == book::Store::vault) vault.push_back(i);
    if (vault.empty()) return std::nullopt;
    std::vector<book::VaultAccess::Change> changes;
    changes.reserve(vault.size());
    for (std::size_t i : vault) changes.emplace_back(writes[i].entry.id, writes[i].password);
    auto before = keepers.vault.change_all(changes);
    if (!before) return before.failure();
    kept.vault(writes, vault, std::move(*before));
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

// A refusal that leaves a password of this apply in a store until that store's next write here says so.
// A store's own words may end without a full stop; the sentence that follows them starts one of its own.
void said_not_given_back(Failure& why) {
    if (!why.sentence.empty() && why.sentence.find_last_of(".!?") != why.sentence.size() - 1) why.sentence += '.';
    why.sentence += ' ';
    why.sentence += said::not_given_back_yet;
}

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

// The apply's record of what it owes in the credential store (book/owed_passwords.hpp), made at its first need;
// once the locks are let go, whatever way the apply leaves, what it owes is made, and the record goes when it all is.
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

    Result<void> owe(std::vector<book::OwedPassword> more) {
        if (more.empty()) return ok();
        if (!record_) {
            auto made = book::OwedRecord::make(book_path_);
            if (!made) return made.failure();
            record_.emplace(std::move(*made));
        }
        return record_->owe(std::move(more));
    }
    // What is owed made, with the locks let go. `all_named`: the book this apply put in place names every id the
    // record owes kept in the credential store, as this apply wrote it (a fresh id it drew, a replaced entry whose
    // item it wrote over), and none is a former copy's: they owe nothing, so the book need not be read again.
    Result<void> make(bool all_named = false) {
        if (!record_) return ok();
        std::optional<book::OwedRecord> record = std::exchange(record_, std::nullopt);
        if (all_named) {
            record->done();
            return ok();
        }
        return book::make_owed(keepers_, *record);
    }

private:
    book::Keepers keepers_;
    std::filesystem::path book_path_;
    std::optional<book::OwedRecord> record_;
};

}  // namespace

Carried carry_out(book::Keepers keepers, const std::filesystem::path& book_path, const ImportSource& source,
                  std::vector<book::Entry>& mine, Applied& applied, std::map<std::string, Owed>& owed) {
    Carried out;

    // Step 1 on the plan made before the lock. A write refused, or the first new one when no ids could be drawn,
    // ends them.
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

    // The lock of every entry of the book whose password the apply changes, taken once the credential store is open and
    // before the book's, held across those entries' credential-store and vault calls to the end: no other launcher's
    // save, delete or import of one of them comes between the steps below, so that an item written over early is one no
    // other change of its entry touches until the book names what was put there, or it is given back. Declared
    // before everything that calls the stores, it is let go last.
    book::EntryLocks locks(book_path);
    if (auto taken = locks.take(changed_ids(applied, ready)); !taken) {
        out.refused = taken.failure();
        return out;
    }

    // The credential store's passwords of the new and replaced entries kept before the book's lock is taken, the
    // record naming first what a kill there would leave (a new entry's fresh id; a replaced entry's item written
    // over while the book still names the entry as it was): however long the store takes, nobody waits for the
    // book. Declared before every lock file, the record is made after they are let go.
    ApplyRecord record(keepers, book_path);
    std::pmr::monotonic_buffer_resource arena;  // the indexes' nodes, given back at once
    KeptPasswords early(keepers);
    KeptPasswords kept(keepers);
    // Replaced entries' items written over early that the plan made again under the book's lock no longer writes:
    // given back once that lock is let go.
    KeptPasswords unneeded(keepers);
    // The locks of the steps below, let go in this order.
    std::optional<book::BookReading> reading;
    std::unique_ptr<book::VaultAccess::FileHold> vault_lock;
    std::optional<store::SplitWrite> flushing;
    // A refusal gives back every password kept, and says when one could not be: the book keeps its bytes and
    // every store what it held. What the store did not take back stays owed in the record. The early puts go once
    // the locks are let go: nobody waits for the book meanwhile.
    auto refuse = [&](Failure why) {
        const bool given = kept.take_back();
        flushing.reset();
        vault_lock.reset();
        reading.reset();
        const bool early_given = early.take_back();
        if (!unneeded.take_back() || !early_given || !given) said_not_given_back(why);
        kept.settle();
        early.settle();
        unneeded.settle();
        out.refused = std::move(why);
        return std::move(out);
    };
    // The replaced entries' items written over early, by id and password, whatever plan wrote them.
    std::set<std::pair<std::string, const cred::Secret*>> over;
    bool given_back_first = false;
    // Every password of the plan `applied` that the credential store is to keep and has not been kept yet, kept
    // now, with no lock file held: the record made to owe first what a kill would leave, then each put. A replaced
    // entry's item is read before it is written over: what a refusal gives back. What this process still owes the
    // store from an earlier refusal is given back first (that of an entry whose lock the apply holds under that lock,
    // any other only where its lock is free), so that what is read is what the store is to hold.
    auto keep_early = [&]() -> std::optional<Failure> {
        std::size_t to_keep = 0;
        bool replaced = false;
        for (std::size_t i = 0; i < ready.count; ++i) {
            if (!kept_early(applied.writes[i], ready, i) || ready.early[i]) continue;
            ++to_keep;
            replaced = replaced || !ready.fresh[i];
        }
        if (to_keep == 0) return std::nullopt;
        std::vector<book::OwedPassword> first;
        first.reserve(to_keep);
        early.expect(to_keep);
        {
            // The book's entries by id, for the replaced entries only.
            ById planned(&arena);
            if (replaced) {
                planned.reserve(mine.size());
                for (const book::Entry& entry : mine) planned.emplace(entry.id, &entry);
            }
            bool vault_read = false;
            for (std::size_t i = 0; i < ready.count; ++i) {
                const ImportWrite& write = applied.writes[i];
                if (!kept_early(write, ready, i) || ready.early[i]) continue;
                if (ready.fresh[i]) {
                    first.push_back({write.entry.id, {}});
                    continue;
                }
                auto now = planned.find(write.entry.id);
                const book::Entry* was = now == planned.end() ? nullptr : now->second;
                // The vault's password is looked up in vault.json as it is now, read once for them all.
                if (was && was->store == book::Store::vault && !std::exchange(vault_read, true))
                    (void)keepers.vault.reload();
                if (auto one = owed_over(keepers, write, was)) first.push_back(std::move(*one));
            }
        }
        if (auto noted = record.owe(std::move(first)); !noted) return noted.failure();
        for (std::size_t i = 0; i < ready.count; ++i) {
            ImportWrite& write = applied.writes[i];
            if (!kept_early(write, ready, i) || ready.early[i]) continue;
            std::optional<cred::Secret> before;
            if (!ready.fresh[i]) {
                if (!std::exchange(given_back_first, true) && keepers.credential_give_backs)
                    keepers.credential_give_backs->make_kept(keepers.credentials, locks);
                auto held = book::read_current_password(keepers, write.entry);
                if (!held) return held.failure();
                before = std::move(*held);
                over.emplace(write.entry.id, write.password);
            }
            early.credential(write, std::move(before));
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
    // launcher changes again each time refuses the apply after a few rounds, its early puts given back.
    constexpr int most_rounds = 4;
    book::Book book{book_path};
    bool replanned = false;
    for (int round = 1;; ++round) {
        reading.emplace(book::lock_and_read_book(book_path));
        book = book::Book{book_path};
        if (auto taken = book::take_reading(book, *reading); !taken) {
            if (ready.count != 0) return refuse(taken.failure());
            out.refused = ready.refused;  // nothing was to be written but what the book cannot take now
            return out;
        }
        if (book.entries == mine) break;
        replanned = true;
        for (std::size_t i = 0; i < ready.count; ++i)
            if (ready.early[i] && ready.fresh[i])
                early_ids.emplace(applied.writes[i].password, applied.writes[i].entry.id);
        mine = book::clone_entries(book.entries);
        applied = plan_and_apply(mine, source.theirs, source.index, source.choices, owed);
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
    // Items written over early that the last plan no longer writes: given back once the lock is let go.
    bool over_unneeded = false;
    if (replanned) {
        for (std::size_t i = 0; i < ready.count; ++i) {
            const ImportWrite& write = applied.writes[i];
            if (ready.early[i] && !ready.fresh[i]) over.erase({write.entry.id, write.password});
        }
        if (!over.empty()) {
            early.hand_over(over, unneeded);
            over_unneeded = true;
        }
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
    // Passwords kept early for entries the plan made now no longer adds: the record names them, and no entry
    // will; they go once the lock is let go.
    if (!early_ids.empty()) {
        std::unordered_set<std::string_view> unused;
        for (const auto& [password, id] : early_ids) unused.insert(id);
        early.forget(unused);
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

    // Steps 3 and 4.
    if (auto stopped = keep_vault_passwords(keepers, writes, count, skipped, kept)) return refuse(std::move(*stopped));
    if (placed) {
        if (auto written = book::write_placed(placed->book, std::move(placed->text), *flushing); !written)
            return refuse(written.failure());
        out.book = std::move(placed->book);
    }
    kept.settle();
    early.settle();

    // Step 5, and what is owed, read while no other process changes the book or its entries' passwords: the
    // vault's former copies (files only).
    auto removal = remove_former_vault_copies(keepers, writes, count, skipped);
    const std::size_t removed = removal ? removal->at : count;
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

    // The locks let go; then the credential store's calls: the items written over early that are no longer needed
    // given back, what the record owes (early puts no longer needed, the former copies of the entries kept elsewhere
    // from now on) made, and the stray copies removed.
    flushing.reset();
    vault_lock.reset();
    reading.reset();
    (void)unneeded.take_back();  // one the store cannot take back now is kept for its next write here
    unneeded.settle();
    const bool formers = std::find(owing.begin(), owing.end(), true) != owing.end();
    // Every id owed is one the book now names as written, unless an early put was no longer needed or a former
    // copy is owed.
    auto made = record.make(out.book && early_ids.empty() && !formers && !over_unneeded);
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

}  // namespace pellora::transfer
