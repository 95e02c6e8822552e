#include "transfer/import_apply.hpp"

#include <algorithm>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "book/owed_passwords.hpp"
#include "book/operations.hpp"
#include "cred/credentials.hpp"
#include "pin/pin_file.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"

namespace pellora::transfer {
namespace {

// Where the steps stopped: the write whose step failed, and why.
struct Stopped {
    std::size_t at;
    Failure why;
};

bool keeps_password(const ImportWrite& write) { return write.password && write.entry.store != book::Store::none; }

// A move of the password from the credential store into the vault: its former copy is owed in the apply's record
// and removed once the book's lock is let go.
bool moves_into_vault(const ImportWrite& write) {
    return keeps_password(write) && write.former && write.former->store == book::Store::credman &&
           write.entry.store == book::Store::vault;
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

// Steps of writes [0, count) taken in write order, each by `one`, but the vault's all at once by `all`, where
// the first of them comes: the vault is sealed once whatever the order of the stores. `in_vault` tells, for
// each write, whether its step is the vault's (nothing: it has none). The first step that fails stops the later
// ones; when `all` fails, at its first write.
template <class InVault, class One, class All>
std::optional<Stopped> in_order(std::size_t count, InVault in_vault, One one, All all) {
    std::vector<std::size_t> vault;
    for (std::size_t i = 0; i < count; ++i)
        if (auto v = in_vault(i); v && *v) vault.push_back(i);
    for (std::size_t i = 0; i < count; ++i) {
        auto v = in_vault(i);
        if (!v) continue;
        if (!*v) {
            if (auto made = one(i); !made) return Stopped{i, made.failure()};
        } else if (i == vault.front()) {
            if (auto made = all(vault); !made) return Stopped{i, made.failure()};
        }
    }
    return std::nullopt;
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

    void credential(const ImportWrite& write, std::optional<cred::Secret> before) {
        credentials_.push_back(Kept{write.entry.id, write.password, std::move(before)});
    }
    void vault(const std::vector<ImportWrite>& writes, const std::vector<std::size_t>& which,
               book::VaultAccess::Before before) {
        for (std::size_t k = 0; k < which.size(); ++k)
            vault_.push_back(Kept{writes[which[k]].entry.id, writes[which[k]].password, std::move(before[k])});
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
    // The book names them now: they stay.
    void settle() { settled_ = true; }

private:
    struct Kept {
        std::string id;
        const cred::Secret* password;
        std::optional<cred::Secret> before;
    };
    // All of `kept`, taken out of it, latest first.
    static std::vector<book::GiveBack> given_back(std::vector<Kept>& kept) {
        std::vector<book::GiveBack> back;
        back.reserve(kept.size());
        for (auto one = kept.rbegin(); one != kept.rend(); ++one)
            back.push_back(book::GiveBack{std::move(one->id), one->password->copy(), std::move(one->before)});
        kept.clear();
        return back;
    }

    book::Keepers keepers_;
    std::vector<Kept> credentials_;
    std::vector<Kept> vault_;
    bool settled_ = false;
};

// The writes made ready (step 1): up to `count`, which a refused write or a failed draw of ids ends; for each,
// whether it adds an entry (`fresh`), whether its password was kept before the book's lock (`early`), and the id
// a replaced entry had before it took a fresh one (`old_id`, empty for every other write).
struct Ready {
    std::size_t count = 0;
    std::optional<Failure> refused;
    std::vector<bool> fresh;
    std::vector<bool> early;
    std::vector<std::string> old_id;

    // Whether write i is re-keyed: a replaced entry that takes a fresh id in place of its own.
    bool rekeyed(std::size_t i) const { return !old_id[i].empty(); }
    // Whether write i saves under an id drawn by this apply, which no store holds anything under.
    bool drawn(std::size_t i) const { return fresh[i] || rekeyed(i); }
};

// A replaced entry whose password goes into the credential store takes a fresh id, its old item left alone until
// the book names the new one: its password is then kept before the book's lock like a new entry's, no item is
// read or written over under it, and a refused apply leaves the old item as it was without giving anything back.
bool takes_fresh_id(const ImportWrite& write) {
    return !write.entry.id.empty() && keeps_password(write) && write.entry.store == book::Store::credman;
}

// Each write to save made ready: its fields prepared, and a new entry, or a replaced one that takes a fresh id,
// given its id: the one under which its password was kept before the lock, taken out of `early_ids` (by the
// export's password, one per export entry), else one drawn now.
Ready make_ready(std::vector<ImportWrite>& writes, std::unordered_map<const cred::Secret*, std::string>& early_ids) {
    Ready ready{writes.size(),
                {},
                std::vector<bool>(writes.size(), false),
                std::vector<bool>(writes.size(), false),
                std::vector<std::string>(writes.size())};
    std::vector<std::size_t> drawn;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (!writes[i].save) continue;
        if (auto prepared = book::prepare_fields(writes[i].entry); !prepared) {
            ready.count = i;
            ready.refused = prepared.failure();
            break;
        }
        ready.fresh[i] = writes[i].entry.id.empty();
        if (takes_fresh_id(writes[i])) ready.old_id[i] = writes[i].entry.id;
        if (!ready.drawn(i)) continue;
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
                writes[i].entry.id = ready.old_id[i];
                ready.early[i] = false;
            }
        return ready;
    }
    for (std::size_t k = 0; k < drawn.size(); ++k) writes[drawn[k]].entry.id = std::move((*ids)[k]);
    return ready;
}

// The writes whose password is kept before the book's lock: a new or re-keyed entry's kept in the credential
// store, under its fresh id. Nothing else there can be found changed once the lock is taken.
bool kept_early(const ImportWrite& write, const Ready& ready, std::size_t i) {
    return ready.drawn(i) && keeps_password(write) && write.entry.store == book::Store::credman;
}

// Step 3: the passwords of writes [0, count) kept where their entries name, each noted in `kept` before its
// store changes (a write the store refuses included: a store may have changed what it says it did not): the
// credential store's one by one in write order, then, when every one of them was kept, the vault's all at once
// with one seal, so that no credential-store failure has a vault password to give back. A password over an id
// that may hold one (not a fresh id) is read first, so that it can be given back; one that cannot be read is a
// step that fails. The first step that fails stops them.
std::optional<Failure> keep_passwords(book::Keepers keepers, const std::vector<ImportWrite>& writes, std::size_t count,
                                      const std::vector<bool>& skipped, const Ready& ready, KeptPasswords& kept) {
    std::vector<std::size_t> vault;
    std::optional<Failure> stopped;
    for (std::size_t i = 0; i < count && !stopped; ++i) {
        if (skipped[i] || ready.early[i] || !keeps_password(writes[i])) continue;
        if (writes[i].entry.store == book::Store::vault) {
            vault.push_back(i);
            continue;
        }
        std::optional<cred::Secret> before;
        if (!ready.drawn(i)) {
            auto held = book::read_current_password(keepers, writes[i].entry);
            if (!held) {
                stopped = held.failure();
                break;
            }
            before = std::move(*held);
        }
        kept.credential(writes[i], std::move(before));
        if (auto put = book::put_entry_password(keepers, writes[i].entry, *writes[i].password); !put)
            stopped = put.failure();
    }
    if (stopped || vault.empty()) return stopped;
    std::vector<book::VaultAccess::Change> changes;
    changes.reserve(vault.size());
    for (std::size_t i : vault) changes.emplace_back(writes[i].entry.id, writes[i].password);
    auto before = keepers.vault.change_all(changes);
    if (!before) return before.failure();
    kept.vault(writes, vault, std::move(*before));
    return stopped;
}

// Step 5: the former copies of the writes [0, done) removed, but for the moves into the vault, which the record owes.
std::optional<Stopped> remove_former_copies(book::Keepers keepers, const std::vector<ImportWrite>& writes,
                                            std::size_t done, const std::vector<bool>& skipped) {
    return in_order(
        done,
        [&](std::size_t i) -> std::optional<bool> {
            if (skipped[i] || !writes[i].former || moves_into_vault(writes[i])) return std::nullopt;
            return writes[i].former->store == book::Store::vault;
        },
        [&](std::size_t i) { return book::remove_entry_password(keepers, *writes[i].former); },
        [&](const std::vector<std::size_t>& run) -> Result<void> {
            std::vector<book::VaultAccess::Change> changes;
            changes.reserve(run.size());
            for (std::size_t i : run) changes.emplace_back(writes[i].former->id, nullptr);
            auto removed = keepers.vault.change_all(changes);
            if (!removed) return removed.failure();
            return ok();
        });
}

// The book with the entries of writes [0, end) that save placed in it, and its text to write; nothing when no
// write saves an entry.
struct PlacedBook {
    book::Book book;
    book::BookText text;
};
// A re-keyed entry takes the place of the first entry with its old id (find_entry's), and every workspace naming
// the old id names the new one: the book holds the device where it was, in every workspace it was in.
std::optional<PlacedBook> placed_book(const book::Book& book, const std::vector<ImportWrite>& writes, std::size_t end,
                                      const Ready& ready) {
    std::vector<book::Entry> entries;
    entries.reserve(end);
    std::unordered_map<std::string_view, std::string_view> new_id;  // old id -> the id that takes its place
    for (std::size_t i = 0; i < end; ++i) {
        if (!writes[i].save) continue;
        entries.push_back(book::clone_entry(writes[i].entry));
        if (ready.rekeyed(i)) new_id.emplace(ready.old_id[i], writes[i].entry.id);
    }
    if (entries.empty()) return std::nullopt;
    PlacedBook placed{book, {}};
    if (!new_id.empty()) {
        std::unordered_set<std::string_view> moved;
        for (book::Entry& entry : placed.book.entries) {
            auto to = new_id.find(entry.id);
            if (to == new_id.end() || !moved.insert(to->first).second) continue;
            entry.id = std::string(to->second);
        }
        for (book::Workspace& workspace : placed.book.workspaces)
            for (std::string& id : workspace.entries)
                if (auto to = new_id.find(id); to != new_id.end() && moved.contains(to->first)) id = to->second;
    }
    book::place_in_memory(placed.book, std::move(entries));
    placed.text = book::make_book_text(placed.book);
    return placed;
}

using ById = std::pmr::unordered_map<std::string_view, const book::Entry*>;

// What the record of the apply owes besides the passwords kept before the lock: the fresh ids under which the
// credential store gets a password under it (gone should the book never name them), the old ids of the re-keyed
// entries whose password the credential store kept (gone once the book names them no more), and the entries whose
// credential-store copy goes once the book keeps them in the vault, with the tag of the password each gets there.
// `old_owed` tells whether an old id is owed.
Result<std::vector<book::OwedPassword>> owed_under_lock(book::Keepers keepers, const std::vector<ImportWrite>& writes,
                                                        std::size_t count, const std::vector<bool>& skipped,
                                                        const Ready& ready, const ById& by_id, bool& old_owed) {
    std::vector<book::OwedPassword> owed;
    for (std::size_t i = 0; i < count; ++i) {
        if (skipped[i] || !ready.rekeyed(i)) continue;
        auto now = by_id.find(ready.old_id[i]);
        if (now == by_id.end() || now->second->store != book::Store::credman) continue;
        owed.push_back({ready.old_id[i], {}});
        old_owed = true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = writes[i];
        if (skipped[i] || ready.early[i] || !keeps_password(write)) continue;
        if (ready.drawn(i) && write.entry.store == book::Store::credman) owed.push_back({write.entry.id, {}});
        if (moves_into_vault(write)) {
            auto tag = keepers.vault.tag(write.entry.id, *write.password);
            if (!tag) return tag.failure();
            owed.push_back({write.entry.id, std::move(*tag)});
        }
    }
    return owed;
}

// Whether the steps under the book's lock read or write vault.json: its lock is then taken with the book's,
// before anything is written.
bool touches_vault(const Applied& applied, std::size_t count, const std::vector<bool>& skipped) {
    if (!applied.elsewhere.empty()) return true;
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = applied.writes[i];
        if (skipped[i]) continue;
        if ((keeps_password(write) && write.entry.store == book::Store::vault) ||
            (write.former && write.former->store == book::Store::vault))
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
// there with its password in the vault, never the last copy of a password: after the book's lock is let go, each
// only while vault.json, read again under its lock, holds the same password. As far as the store lets: a copy
// that no entry uses harms nobody.
void remove_stray_copies(book::Keepers keepers, const Applied& applied, std::size_t done,
                         const std::vector<bool>& skipped, const std::vector<bool>& fresh, const ById& by_id) {
    auto stray = [&](const std::string& id) { book::remove_stray_credential_copy(keepers, id); };
    for (std::size_t i = 0; i < done; ++i) {
        const ImportWrite& write = applied.writes[i];
        const bool moved = write.former && write.former->store == book::Store::credman;
        if (!skipped[i] && !fresh[i] && keeps_password(write) && write.entry.store == book::Store::vault && !moved)
            stray(write.entry.id);
    }
    for (const book::Entry* same : applied.elsewhere) {
        auto now = by_id.find(same->id);
        if (now != by_id.end() && now->second->store == book::Store::vault)
            book::remove_stray_credential_copy(keepers, same->id);
    }
}

// The pins the re-keyed entries had (pins-by-device.json, by entry id), moved to their new ids under the pin
// file's lock, taken with the book's before anything is written. Copied under the new ids before the book names
// them, and the old ids' let go only once the book is in place: a kill between leaves pins under an id no entry
// names, never an entry without its pins. A refused apply writes back the pins as it read them.
class PinMove {
public:
    // The lock taken (at once or within its bound): a busy one is the apply's refusal. "said::keys_busy".
    static Result<PinMove> hold(const std::filesystem::path& book_path,
                                std::vector<std::pair<std::string, std::string>> moves) {
        const std::filesystem::path folder = book_path.parent_path();
        pin::PinStore store{folder / "pins-by-device.json", folder / "pins.json", {}};
        auto lock = store::lock_store_file(store.path, said::keys_busy);
        if (!lock) return lock.failure();
        return PinMove(std::move(store), std::move(*lock), std::move(moves));
    }

    // The pins read again under the lock, each old id's copied under its new id and written, when one has any.
    Result<void> copy() {
        auto read = pin::read_pins(store_.path, store_.legacy_path, {});
        if (!read) return read.failure();
        as_read_ = read->pins;
        store_.pins = std::move(read->pins);
        for (const auto& [old_id, new_id] : moves_)
            if (auto ports = as_read_.entries.find(old_id); ports != as_read_.entries.end())
                store_.pins.entries[new_id] = ports->second;
        if (store_.pins == as_read_) return ok();
        if (auto written = pin::write_pins(store_); !written) return written.failure();
        copied_ = true;
        return ok();
    }
    // The file as it was read, when this wrote it. As far as it can be written: an extra pin under an id no entry
    // names harms nobody.
    void put_back() {
        if (!copied_) return;
        store_.pins = as_read_;
        (void)pin::write_pins(store_);
        copied_ = false;
    }
    // With the book in place: the old ids' pins let go, but for an id the book still names (another entry with
    // it). As far as the file can be written: the old ids' pins only stay unused.
    void drop_old(const ById& placed) {
        if (!copied_) return;
        for (const auto& [old_id, new_id] : moves_)
            if (!placed.contains(old_id)) store_.pins.entries.erase(old_id);
        (void)pin::write_pins(store_);
    }
    bool moved() const { return copied_; }

private:
    PinMove(pin::PinStore store, store::LockFile lock, std::vector<std::pair<std::string, std::string>> moves)
        : store_(std::move(store)), lock_(std::move(lock)), moves_(std::move(moves)) {}

    pin::PinStore store_;
    store::LockFile lock_;
    std::vector<std::pair<std::string, std::string>> moves_;  // old id, new id
    pin::Pins as_read_;
    bool copied_ = false;
};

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

    Result<void> owe(const std::vector<book::OwedPassword>& more) {
        if (more.empty()) return ok();
        if (!record_) {
            auto made = book::OwedRecord::make(book_path_);
            if (!made) return made.failure();
            record_.emplace(std::move(*made));
        }
        return record_->owe(more);
    }
    // What is owed made, with the locks let go. `all_named`: the book this apply put in place names every id the
    // record owes, and none is a move's: they are the book's, and owe nothing (no other process names an id this
    // apply drew), so the book need not be read again.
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

    // The new and re-keyed entries' passwords kept in the credential store under their fresh ids before the book's
    // lock is taken, the record naming those ids first: however long the store takes, nobody waits for the book.
    // Declared before every lock, the record is made after they are let go.
    ApplyRecord record(keepers, book_path);
    std::vector<book::OwedPassword> first;
    for (std::size_t i = 0; i < ready.count; ++i)
        if (kept_early(applied.writes[i], ready, i)) first.push_back({applied.writes[i].entry.id, {}});
    if (auto noted = record.owe(first); !noted) {
        out.refused = noted.failure();
        return out;
    }
    KeptPasswords early(keepers);
    KeptPasswords kept(keepers);
    // The locks of the steps below, let go in this order.
    std::optional<book::BookReading> reading;
    std::unique_ptr<book::VaultAccess::FileHold> vault_lock;
    std::optional<store::SplitWrite> flushing;
    // A refusal gives back every password kept, and says when one could not be: the book keeps its bytes and
    // every store what it held. What the store did not take back stays owed in the record. The early puts, under
    // ids no entry names, go once the locks are let go: nobody waits for the book meanwhile.
    auto refuse = [&](Failure why) {
        const bool given = kept.take_back();
        flushing.reset();
        vault_lock.reset();
        reading.reset();
        if (!early.take_back() || !given) said_not_given_back(why);
        kept.settle();
        early.settle();
        out.refused = std::move(why);
        return std::move(out);
    };
    for (std::size_t i = 0; i < ready.count; ++i) {
        ImportWrite& write = applied.writes[i];
        if (!kept_early(write, ready, i)) continue;
        early.credential(write, std::nullopt);
        if (auto put = book::put_entry_password(keepers, write.entry, *write.password); !put)
            return refuse(put.failure());
        ready.early[i] = true;
    }

    // Under addressbook.json.lock from here to the book in place: the plan made again on the book as it is now,
    // when it is not the one planned on, each new entry that was kept early under its id, the others made ready
    // anew.
    reading.emplace(book::lock_and_read_book(book_path));
    book::Book book{book_path};
    if (auto taken = book::take_reading(book, *reading); !taken) {
        if (ready.count != 0) return refuse(taken.failure());
        out.refused = ready.refused;  // nothing was to be written but what the book cannot take now
        return out;
    }
    if (book.entries != mine) {
        for (std::size_t i = 0; i < ready.count; ++i)
            if (ready.early[i]) early_ids.emplace(applied.writes[i].password, applied.writes[i].entry.id);
        mine = book::clone_entries(book.entries);
        applied = plan_and_apply(mine, source.theirs, source.choices, source.passwords, owed);
        ready = make_ready(applied.writes, early_ids);
    }
    std::vector<ImportWrite>& writes = applied.writes;
    const std::size_t count = ready.count;

    // The first entry of each id, as find_entry gives it, without searching the book once per write.
    std::pmr::monotonic_buffer_resource arena;  // the index's nodes, given back at once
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
    std::vector<std::pair<std::string, std::string>> rekeys;
    for (std::size_t i = 0; i < count; ++i)
        if (!skipped[i] && ready.rekeyed(i)) rekeys.emplace_back(ready.old_id[i], writes[i].entry.id);
    std::optional<PinMove> pins;
    if (!rekeys.empty()) {
        auto held = PinMove::hold(book_path, std::move(rekeys));
        if (!held) return refuse(held.failure());
        pins.emplace(std::move(*held));
    }
    // Passwords kept early for entries the plan made now no longer adds: the record names them, and no entry
    // will; they go once the lock is let go.
    if (!early_ids.empty()) {
        std::unordered_set<std::string_view> unneeded;
        for (const auto& [password, id] : early_ids) unneeded.insert(id);
        early.forget(unneeded);
    }

    // Step 2: the book with every entry placed, written and flushed beside the file before any password is
    // touched under the lock, and the record made to owe what the steps under it make: a full disk or a name
    // taken by a folder is met here, with every store as it was but for the passwords kept early.
    std::optional<PlacedBook> placed = placed_book(book, writes, count, ready);
    // This process's writers of the book wait from here.
    flushing.emplace(book_path, book::book_write_options);
    if (placed)
        if (auto written = flushing->write(placed->text.text); !written) return refuse(written.failure());
    bool old_owed = false;
    auto more = owed_under_lock(keepers, writes, count, skipped, ready, by_id, old_owed);
    if (!more) return refuse(more.failure());
    if (auto noted = record.owe(*more); !noted) return refuse(noted.failure());

    // Steps 3 and 4.
    if (auto stopped = keep_passwords(keepers, writes, count, skipped, ready, kept)) return refuse(std::move(*stopped));
    if (pins)
        if (auto copied = pins->copy(); !copied) return refuse(copied.failure());
    if (placed) {
        if (auto written = book::write_placed(placed->book, std::move(placed->text), *flushing); !written) {
            if (pins) pins->put_back();
            return refuse(written.failure());
        }
        out.book = std::move(placed->book);
    }
    if (pins && out.book) {
        ById placed_ids(&arena);
        for (const book::Entry& entry : out.book->entries) placed_ids.emplace(entry.id, &entry);
        pins->drop_old(placed_ids);
        out.pins_moved = pins->moved();
    }
    kept.settle();
    early.settle();

    // Step 5, and what is owed, read while no other process changes the book or its entries' passwords: the
    // vault's former copies (files only).
    auto removal = remove_former_copies(keepers, writes, count, skipped);
    const std::size_t removed = removal ? removal->at : count;
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = writes[i];
        if (!skipped[i] && write.former && i >= removed && !moves_into_vault(write))
            owed.insert_or_assign(write.entry.id,
                                  Owed{book::clone_entry(write.entry), book::clone_entry(*write.former)});
        else
            owed.erase(write.entry.id);
    }

    // The locks let go; then the credential store's removals: what the record owes (early puts no longer needed,
    // the former copies of the moves into the vault) and the stray copies.
    flushing.reset();
    pins.reset();
    vault_lock.reset();
    reading.reset();
    bool moves = false;
    for (std::size_t i = 0; i < count && !moves; ++i) moves = !skipped[i] && moves_into_vault(writes[i]);
    // Every id owed is a fresh one of a write placed in the book, unless an early put was no longer needed.
    auto made = record.make(out.book && early_ids.empty() && !moves && !old_owed);
    if (!made)
        // The record stays for the store's next open; the next apply of the same import opens it to finish them.
        for (std::size_t i = 0; i < count; ++i)
            if (!skipped[i] && moves_into_vault(writes[i]))
                owed.insert_or_assign(writes[i].entry.id,
                                      Owed{book::clone_entry(writes[i].entry), book::clone_entry(*writes[i].former)});
    remove_stray_copies(keepers, applied, count, skipped, ready.fresh, by_id);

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
