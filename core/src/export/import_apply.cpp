#include "export/import_apply.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory_resource>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "book/operations.hpp"
#include "store/atomic_write.hpp"

namespace pellora::exports {
namespace {

// Work that a second thread takes up while this one goes on with its own. When the answer is wanted and that
// thread has not begun (a busy machine may leave a new thread waiting for a processor for milliseconds), the
// thread that wants it does the work itself instead of waiting; where no thread can be had, likewise.
template <class Answer>
class SideWork {
public:
    explicit SideWork(std::function<Answer()> work) : work_(std::move(work)), done_(made_.get_future()) {
        try {
            helper_ = std::thread([this] { take_up(); });
        } catch (const std::system_error&) {}
    }
    ~SideWork() {
        begun_.exchange(true);  // not begun by now (the answer never wanted): never begun
        if (helper_.joinable()) helper_.join();
    }
    SideWork(const SideWork&) = delete;
    SideWork& operator=(const SideWork&) = delete;

    // The work's answer, or its exception when it threw one.
    Answer get() {
        take_up();
        return done_.get();
    }

private:
    void take_up() {
        if (begun_.exchange(true)) return;
        try {
            made_.set_value(work_());
        } catch (...) { made_.set_exception(std::current_exception()); }
    }

    std::atomic<bool> begun_{false};
    std::function<Answer()> work_;
    std::promise<Answer> made_;
    std::future<Answer> done_;
    std::thread helper_;
};

// Where a run of password steps stopped: the write whose step failed, and why.
struct Stopped {
    std::size_t at;
    Failure why;
};

bool keeps_password(const ImportWrite& write) { return write.password && write.entry.store != book::Store::none; }

bool same_password(const std::optional<cred::Secret>& a, const std::optional<cred::Secret>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->text() == b->text();
}

// The write's former entry, as what is owed keeps it.
std::optional<book::Entry> former_of(const ImportWrite& write) {
    if (!write.former) return std::nullopt;
    return book::clone_entry(*write.former);
}

// Steps taken in write order, each by `one`, except the vault's: those in a row are gathered and made by `run`
// at once (one seal), before the next other step. A run that fails stops at its first write.
template <class InVault, class One, class Run>
std::optional<Stopped> in_order(std::size_t count, InVault in_vault, One one, Run run) {
    std::vector<std::size_t> gathered;
    auto flush = [&]() -> std::optional<Stopped> {
        if (gathered.empty()) return std::nullopt;
        auto made = run(gathered);
        const std::size_t first = gathered.front();
        gathered.clear();
        if (!made) return Stopped{first, made.failure()};
        return std::nullopt;
    };
    for (std::size_t i = 0; i < count; ++i) {
        auto vault = in_vault(i);
        if (!vault) continue;  // no step for this write
        if (*vault) {
            gathered.push_back(i);
            continue;
        }
        if (auto stopped = flush()) return stopped;
        if (auto made = one(i); !made) return Stopped{i, made.failure()};
    }
    return flush();
}

// Step 2: the passwords of writes [0, count) kept where their entries name.
std::optional<Stopped> keep_passwords(book::Keepers keepers, const std::vector<ImportWrite>& writes, std::size_t count,
                                      const std::vector<bool>& skipped) {
    return in_order(
        count,
        [&](std::size_t i) -> std::optional<bool> {
            if (skipped[i] || !keeps_password(writes[i])) return std::nullopt;
            return writes[i].entry.store == book::Store::vault;
        },
        [&](std::size_t i) { return book::put_entry_password(keepers, writes[i].entry, *writes[i].password); },
        [&](const std::vector<std::size_t>& run) {
            std::vector<std::pair<std::string_view, const cred::Secret*>> passwords;
            passwords.reserve(run.size());
            for (std::size_t i : run) passwords.emplace_back(writes[i].entry.id, writes[i].password);
            return keepers.vault.put_all(passwords);
        });
}

// Step 4: the former copies of the writes [0, done) removed.
std::optional<Stopped> remove_former_copies(book::Keepers keepers, const std::vector<ImportWrite>& writes,
                                            std::size_t done, const std::vector<bool>& skipped) {
    return in_order(
        done,
        [&](std::size_t i) -> std::optional<bool> {
            if (skipped[i] || !writes[i].former) return std::nullopt;
            return writes[i].former->store == book::Store::vault;
        },
        [&](std::size_t i) { return book::remove_entry_password(keepers, *writes[i].former); },
        [&](const std::vector<std::size_t>& run) {
            std::vector<std::string> ids;
            ids.reserve(run.size());
            for (std::size_t i : run) ids.push_back(writes[i].former->id);
            return keepers.vault.remove_all(ids);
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

// When the book could not be written: the passwords just kept for entries that it does not name in that store
// go again, as far as they can. One that took the place of a password its entry kept in the same store stays:
// that entry still has a password where it says.
void take_back(book::Keepers keepers, const std::vector<ImportWrite>& writes, std::size_t done,
               const std::vector<bool>& skipped, const std::vector<bool>& named) {
    std::vector<std::string> from_vault;
    for (std::size_t i = 0; i < done; ++i) {
        if (skipped[i] || !writes[i].save || named[i] || !keeps_password(writes[i])) continue;
        if (writes[i].entry.store == book::Store::vault)
            from_vault.push_back(writes[i].entry.id);
        else
            (void)book::remove_entry_password(keepers, writes[i].entry);
    }
    (void)keepers.vault.remove_all(from_vault);
}

// The entry saved without its password: owed, when what its store holds under the id can be told (a fresh
// id's store held nothing), so that the next apply may finish it.
void owe_failed_password(book::Keepers keepers, const ImportWrite& write, bool fresh,
                         std::map<std::string, Owed>& owed) {
    std::optional<cred::Secret> found;
    auto held = book::read_current_password(keepers, write.entry);
    if (held) {
        found = std::move(*held);
    } else if (!fresh) {
        owed.erase(write.entry.id);
        return;
    }
    owed.insert_or_assign(write.entry.id, Owed{book::clone_entry(write.entry), write.password->copy(), std::move(found),
                                               former_of(write)});
}

}  // namespace

Carried carry_out(book::Keepers keepers, const std::filesystem::path& book_path, std::vector<ImportWrite>& writes,
                  std::map<std::string, Owed>& owed) {
    Carried out;

    // Step 1, the new entries' ids drawn in one go, on a thread of their own while the entries are made ready.
    // A write refused, or the first new one when no ids could be drawn, ends them.
    std::size_t count = writes.size();
    std::vector<bool> fresh(writes.size(), false);
    std::size_t new_entries = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        fresh[i] = writes[i].save && writes[i].entry.id.empty();
        new_entries += fresh[i] ? 1 : 0;
    }
    SideWork<Result<std::vector<std::uint64_t>>> drawing([new_entries] { return book::new_id_numbers(new_entries); });
    std::optional<Failure> refused_entry;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (!writes[i].save) continue;
        if (auto ready = book::prepare_fields(writes[i].entry); !ready) {
            count = i;
            refused_entry = ready.failure();
            break;
        }
    }
    auto ids = drawing.get();
    for (std::size_t i = 0, drawn = 0; i < count; ++i) {
        if (!fresh[i]) continue;
        if (!ids) {
            count = i;
            refused_entry = ids.failure();
            break;
        }
        writes[i].entry.id = book::id_text((*ids)[drawn++]);
    }

    std::vector<bool> skipped(count, false);  // a write that would finish what is no longer as it was left
    std::optional<Stopped> stopped;
    std::size_t done = count;  // the writes carried out: those before the one whose password step stopped them
    if (count > 0) {
        const book::BookReading reading = book::lock_and_read_book(book_path);
        book::Book book{book_path};
        if (auto taken = book::take_reading(book, reading); !taken) {
            out.refused = taken.failure();
            return out;
        }
        // The first entry of each id, as find_entry gives it, without searching the book once per write.
        std::pmr::monotonic_buffer_resource arena;  // the index's nodes, given back at once
        std::pmr::unordered_map<std::string_view, const book::Entry*> by_id(&arena);
        by_id.reserve(book.entries.size());
        for (const book::Entry& entry : book.entries) by_id.emplace(entry.id, &entry);
        std::vector<bool> named(count, false);  // the book names the entry's id in the store of its password
        for (std::size_t i = 0; i < count; ++i) {
            auto at = by_id.find(writes[i].entry.id);
            const book::Entry* now = at == by_id.end() ? nullptr : at->second;
            if (writes[i].save) {
                named[i] = now && now->store == writes[i].entry.store;
                continue;
            }
            auto left = owed.find(writes[i].entry.id);
            bool as_left = left != owed.end() && now && *now == left->second.saved;
            if (as_left && writes[i].password) {
                auto held = book::read_current_password(keepers, *now);
                if (!held) {
                    out.refused = held.failure();
                    return out;
                }
                as_left = same_password(*held, left->second.found);
            }
            skipped[i] = !as_left;
        }

        // The book with every entry placed is made, and its text written and flushed beside the file, on a
        // thread of its own while the password steps run: when every step succeeds, as nearly always, only the
        // move of the file into place is left when they end. Both sides only read the writes and the book.
        std::optional<store::SplitWrite> flushing(std::in_place, book_path);
        SideWork<std::optional<PlacedBook>> made([&] {
            auto placed = placed_book(book, writes, count);
            if (placed) flushing->write(placed->text.text);
            return placed;
        });
        stopped = keep_passwords(keepers, writes, count, skipped);
        std::optional<PlacedBook> ready = made.get();
        Result<void> written;
        if (stopped) {
            // The writes up to the one whose step failed, that one saved without its password; the text
            // flushed for them all never goes in place.
            done = stopped->at;
            flushing.reset();
            ready = placed_book(book, writes, done + 1);
            if (ready) written = book::write_placed(ready->book, std::move(ready->text));
        } else if (ready) {
            written = book::write_placed(ready->book, std::move(ready->text), *flushing);
        }
        if (ready) {
            if (!written) {
                take_back(keepers, writes, done, skipped, named);
                out.refused = written.failure();
                return out;
            }
            out.book = std::move(ready->book);
        }
    }

    // Step 4, with addressbook.json.lock released.
    auto removal = remove_former_copies(keepers, writes, done, skipped);
    const std::size_t removed = removal ? removal->at : done;

    for (std::size_t i = 0; i < count; ++i) {
        const ImportWrite& write = writes[i];
        if (skipped[i]) {
            owed.erase(write.entry.id);
        } else if (i < done) {
            if (write.former && i >= removed)
                owed.insert_or_assign(write.entry.id, Owed{book::clone_entry(write.entry), std::nullopt, std::nullopt,
                                                           former_of(write)});
            else
                owed.erase(write.entry.id);
        } else if (i == done && write.save) {
            owe_failed_password(keepers, write, fresh[i], owed);
        }
    }

    if (removal)
        out.refused = removal->why;
    else if (stopped)
        out.refused = stopped->why;
    else if (refused_entry)
        out.refused = refused_entry;
    else
        for (const ImportWrite& write : writes) out.written += write.save ? 1 : 0;
    return out;
}

}  // namespace pellora::exports
