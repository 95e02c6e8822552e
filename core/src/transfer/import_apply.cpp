#include "transfer/import_apply.hpp"

#include <algorithm>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "book/leftover_passwords.hpp"
#include "book/operations.hpp"
#include "cred/credentials.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"

namespace pellora::transfer {
namespace {

// Where the steps stopped: the write whose step failed, and why.
struct Stopped {
    std::size_t at;
    Failure why;
};

bool keeps_password(const ImportWrite& write) { return write.password && write.entry.store != book::Store::none; }

// Whether writes [0, count) keep a password in the credential store or take one from there: the store is then
// opened before addressbook.json.lock is taken, since its unlock prompt may wait for the person without end.
// Under the lock its calls never prompt; the sweep of leftovers and the stray copies, which need it otherwise,
// leave what a locked store holds for later.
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
    KeptPasswords(book::Keepers keepers, const std::vector<ImportWrite>& writes) : keepers_(keepers), writes_(writes) {}
    ~KeptPasswords() {
        if (settled_) return;
        try {
            (void)take_back();
        } catch (...) {  // what cannot be given back now stays kept by its store for its next write
        }
    }
    KeptPasswords(const KeptPasswords&) = delete;
    KeptPasswords& operator=(const KeptPasswords&) = delete;

    void credential(std::size_t write, std::optional<cred::Secret> before) {
        credentials_.push_back(Kept{write, std::move(before)});
    }
    void vault(const std::vector<std::size_t>& writes, book::VaultAccess::Before before) {
        for (std::size_t k = 0; k < writes.size(); ++k) vault_.push_back(Kept{writes[k], std::move(before[k])});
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
    // The book names them now: they stay.
    void settle() { settled_ = true; }

private:
    struct Kept {
        std::size_t write;
        std::optional<cred::Secret> before;
    };
    // All of `kept`, taken out of it, latest first.
    std::vector<book::GiveBack> given_back(std::vector<Kept>& kept) {
        std::vector<book::GiveBack> back;
        back.reserve(kept.size());
        for (auto one = kept.rbegin(); one != kept.rend(); ++one)
            back.push_back(book::GiveBack{writes_[one->write].entry.id, writes_[one->write].password->copy(),
                                          std::move(one->before)});
        kept.clear();
        return back;
    }

    book::Keepers keepers_;
    const std::vector<ImportWrite>& writes_;
    std::vector<Kept> credentials_;
    std::vector<Kept> vault_;
    bool settled_ = false;
};

// Step 3: the passwords of writes [0, count) kept where their entries name, each noted in `kept` before its
// store changes (a write the store refuses included: a store may have changed what it says it did not): the
// credential store's one by one in write order, then, when every one of them was kept, the vault's all at once
// with one seal, so that no credential-store failure has a vault password to give back. A password over an id
// that may hold one (not a fresh id) is read first, so that it can be given back; one that cannot be read is a
// step that fails. The first step that fails stops them.
std::optional<Failure> keep_passwords(book::Keepers keepers, const std::vector<ImportWrite>& writes, std::size_t count,
                                      const std::vector<bool>& skipped, const std::vector<bool>& fresh,
                                      KeptPasswords& kept) {
    std::vector<std::size_t> vault;
    std::optional<Failure> stopped;
    for (std::size_t i = 0; i < count && !stopped; ++i) {
        if (skipped[i] || !keeps_password(writes[i])) continue;
        if (writes[i].entry.store == book::Store::vault) {
            vault.push_back(i);
            continue;
        }
        std::optional<cred::Secret> before;
        if (!fresh[i]) {
            auto held = book::read_current_password(keepers, writes[i].entry);
            if (!held) {
                stopped = held.failure();
                break;
            }
            before = std::move(*held);
        }
        kept.credential(i, std::move(before));
        if (auto put = book::put_entry_password(keepers, writes[i].entry, *writes[i].password); !put)
            stopped = put.failure();
    }
    if (stopped || vault.empty()) return stopped;
    std::vector<book::VaultAccess::Change> changes;
    changes.reserve(vault.size());
    for (std::size_t i : vault) changes.emplace_back(writes[i].entry.id, writes[i].password);
    auto before = keepers.vault.change_all(changes);
    if (!before) return before.failure();
    kept.vault(vault, std::move(*before));
    return stopped;
}

// Step 5: the former copies of the writes [0, done) removed.
std::optional<Stopped> remove_former_copies(book::Keepers keepers, const std::vector<ImportWrite>& writes,
                                            std::size_t done, const std::vector<bool>& skipped) {
    return in_order(
        done,
        [&](std::size_t i) -> std::optional<bool> {
            if (skipped[i] || !writes[i].former) return std::nullopt;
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
std::optional<PlacedBook> placed_book(const book::Book& book, const std::vector<ImportWrite>& writes, std::size_t end) {
    std::vector<book::Entry> entries;
    entries.reserve(end);
    for (std::size_t i = 0; i < end; ++i)
        if (writes[i].save) entries.push_back(book::clone_entry(writes[i].entry));
    if (entries.empty()) return std::nullopt;
    PlacedBook placed{book, {}};
    book::place_in_memory(placed.book, std::move(entries));
    placed.text = book::make_book_text(placed.book);
    return placed;
}

// The record of what the password steps of writes [0, count) make, written before the first of them: the fresh
// ids under which the credential store gets a password, and the entries whose credential-store copy goes once
// the book is in place, with the tag of the password each gets in the vault.
Result<book::ImportRecord> record_apply(book::Keepers keepers, const std::filesystem::path& book_path,
                                        const std::vector<ImportWrite>& writes, std::size_t count,
                                        const std::vector<bool>& skipped, const std::vector<bool>& fresh) {
    book::RecordedApply record;
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = writes[i];
        if (skipped[i] || !keeps_password(write)) continue;
        if (fresh[i] && write.entry.store == book::Store::credman) record.fresh.push_back(write.entry.id);
        if (write.former && write.former->store == book::Store::credman && write.entry.store == book::Store::vault) {
            auto tag = keepers.vault.tag(write.entry.id, *write.password);
            if (!tag) return tag.failure();
            record.moved.push_back(book::RecordedMove{write.entry.id, std::move(*tag)});
        }
    }
    if (!record.fresh.empty() || !record.moved.empty()) record.folder = book::folder_identity(book_path);
    return book::ImportRecord::write(book_path, record);
}

// A refusal that leaves a password of this apply in a store until that store's next write here says so.
// A store's own words may end without a full stop; the sentence that follows them starts one of its own.
void said_not_given_back(Failure& why) {
    if (!why.sentence.empty() && why.sentence.find_last_of(".!?") != why.sentence.size() - 1) why.sentence += '.';
    why.sentence += ' ';
    why.sentence += said::not_given_back_yet;
}

using ById = std::pmr::unordered_map<std::string_view, const book::Entry*>;

// A copy in the credential store that an earlier apply, stopped between writing the book and removing the former
// copies, left for an entry that the book keeps in the vault: removed for each entry whose vault password this
// apply kept (unless its former copy is the credential store's, removed already), and each it found the same
// there with its password in the vault, never the last copy of a password. As far as the store lets: a copy
// that no entry uses harms nobody.
void remove_stray_copies(book::Keepers keepers, const Applied& applied, std::size_t done,
                         const std::vector<bool>& skipped, const std::vector<bool>& fresh, const ById& by_id) {
    auto stray = [&](const std::string& id) { (void)book::remove_password_in(keepers, book::Store::credman, id); };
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

}  // namespace

Carried carry_out(book::Keepers keepers, const std::filesystem::path& book_path, Applied& applied,
                  std::map<std::string, Owed>& owed) {
    std::vector<ImportWrite>& writes = applied.writes;
    Carried out;

    // Step 1. A write refused, or the first new one when no ids could be drawn, ends them.
    std::size_t count = writes.size();
    std::optional<Failure> refused_entry;
    std::vector<bool> fresh(writes.size(), false);
    std::vector<std::size_t> new_entries;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (!writes[i].save) continue;
        if (auto ready = book::prepare_fields(writes[i].entry); !ready) {
            count = i;
            refused_entry = ready.failure();
            break;
        }
        fresh[i] = writes[i].entry.id.empty();
        if (fresh[i]) new_entries.push_back(i);
    }
    if (!new_entries.empty()) {
        auto ids = book::new_ids(new_entries.size());
        if (!ids) {
            count = new_entries.front();
            refused_entry = ids.failure();
        } else {
            for (std::size_t k = 0; k < new_entries.size(); ++k) writes[new_entries[k]].entry.id = std::move((*ids)[k]);
        }
    }
    if (count == 0 && applied.elsewhere.empty()) {
        out.refused = refused_entry;
        return out;
    }

    if (uses_credentials(writes, count))
        if (auto closed = cred::open_store(keepers.credentials)) {
            out.refused = Failure{std::move(*closed)};
            return out;
        }

    // Under addressbook.json.lock from here to the end.
    const book::BookReading reading = book::lock_and_read_book(book_path);
    book::Book book{book_path};
    if (auto taken = book::take_reading(book, reading); !taken) {
        out.refused = count == 0 ? refused_entry : taken.failure();
        return out;
    }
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

    // What an import killed before its rename left in the credential store goes first, on the book read now.
    book::remove_leftover_passwords(keepers, book);

    // Step 2: the book with every entry placed, written and flushed beside the file before any password is
    // touched, and after it the record of what the password steps make: a full disk or a name taken by a folder
    // is met here, with every store as it was.
    std::optional<PlacedBook> ready = placed_book(book, writes, count);
    // This process's writers of the book wait from here.
    store::SplitWrite flushing(book_path, book::book_write_options);
    if (ready)
        if (auto written = flushing.write(ready->text.text); !written) {
            out.refused = written.failure();
            return out;
        }
    auto record = record_apply(keepers, book_path, writes, count, skipped, fresh);
    if (!record) {
        out.refused = record.failure();
        return out;
    }

    // Steps 3 and 4. A refusal from here on gives back every password kept, and says when one could not be:
    // the book keeps its bytes and every store what it held.
    KeptPasswords kept(keepers, writes);
    auto refuse = [&](Failure why) {
        record->not_placed();
        if (!kept.take_back()) {
            said_not_given_back(why);
            record->keep();
        }
        kept.settle();
        out.refused = std::move(why);
        return std::move(out);
    };
    if (auto stopped = keep_passwords(keepers, writes, count, skipped, fresh, kept)) return refuse(std::move(*stopped));
    if (ready) {
        if (auto marked = record->placing(); !marked) return refuse(marked.failure());
        if (auto written = book::write_placed(ready->book, std::move(ready->text), flushing); !written)
            return refuse(written.failure());
        out.book = std::move(ready->book);
    }
    kept.settle();

    // Step 5, and what is owed, read while no other process changes the book or its entries' passwords.
    auto removal = remove_former_copies(keepers, writes, count, skipped);
    const std::size_t removed = removal ? removal->at : count;
    remove_stray_copies(keepers, applied, count, skipped, fresh, by_id);
    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = writes[i];
        if (!skipped[i] && write.former && i >= removed)
            owed.insert_or_assign(write.entry.id,
                                  Owed{book::clone_entry(write.entry), book::clone_entry(*write.former)});
        else
            owed.erase(write.entry.id);
    }

    if (removal)
        out.refused = removal->why;
    else if (refused_entry)
        out.refused = refused_entry;
    if (!out.refused)
        for (const ImportWrite& write : writes) out.written += write.save ? 1 : 0;
    return out;
}

}  // namespace pellora::transfer
