#include "commands/import_commands.hpp"

#include <algorithm>
#include <mutex>

#include "book/book_file.hpp"
#include "book/operations.hpp"
#include "book/passwords.hpp"
#include "commands/helpers.hpp"
#include "commands/reload_stores.hpp"
#include "commands/stores.hpp"
#include "export/export_file.hpp"
#include "runtime/runtime.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "said/said.hpp"

namespace pellora::commands {

Result<void> read_value(const json::Value& value, Choices& out) { return json::read_value(value, out.by_id); }

namespace {

// A copy of the book's entries to plan against; none while the book has not been read.
Result<std::vector<book::Entry>> book_entries(state::AppState& state) {
    auto book = store_if_read(state.book);
    if (!book) return book.failure();
    if (!book.read()) return std::vector<book::Entry>();
    return book::clone_entries(book->entries);
}

// The vault must be open before anything is written when a password is to be kept in it.
Result<void> vault_check(state::AppState& state, const std::vector<exports::ImportWrite>& writes) {
    const bool into_vault = std::any_of(writes.begin(), writes.end(), [](const exports::ImportWrite& write) {
        return write.password && write.entry.store == book::Store::vault;
    });
    if (!into_vault) return ok();
    auto unlocked = state.vault_passwords->unlocked();
    if (!unlocked) return unlocked.failure();
    if (!*unlocked) return fail(said::unlock_or_create);
    return ok();
}

// The entries of the writes that save one, in one cycle of addressbook.json: importing thousands of entries
// rewrites the file once, not once per entry. Those before an entry that is refused are saved.
Result<book::EntriesSaved> save_written_entries(state::AppState& state,
                                                const std::vector<exports::ImportWrite>& writes) {
    std::vector<book::Entry> entries;
    for (const exports::ImportWrite& write : writes)
        if (write.save) entries.push_back(book::clone_entry(write.entry));
    if (entries.empty()) return book::EntriesSaved{};
    auto book = read_store(state.book, book_unread);
    if (!book) return book.failure();
    return book::save_entries(*book, std::move(entries));
}

// A write whose entry is saved but whose password steps did not all happen: what applying again must finish.
void owe(exports::PendingImport& pending, const book::Entry& saved, const exports::ImportWrite& write,
         bool password_kept) {
    exports::Owed owed;
    if (write.password && !password_kept) owed.password = write.password->copy();
    owed.former = write.former;
    if (owed.password || owed.former) pending.owed.insert_or_assign(saved.id, std::move(owed));
}

// The plan as the page shows it: every item in the export's order, each entry in its compact form, and how
// many passwords come along for the entries the import adds or replaces. Never a password.
JsonText preview_answer(const std::vector<exports::ImportItem>& plan, const exports::Payload& payload) {
    json::Writer out;
    std::uint64_t passwords = 0;
    out.begin_object().key("items").begin_array();
    for (const exports::ImportItem& item : plan) {
        out.begin_object().member("kind", exports::item_kind_word(item.kind));
        switch (item.kind) {
            case exports::ItemKind::same: out.member("id", item.id); break;
            case exports::ItemKind::conflict:
                out.key("mine");
                book::write_entry(item.mine, out);
                [[fallthrough]];
            case exports::ItemKind::fresh:
            case exports::ItemKind::twice:
                out.key("theirs");
                book::write_entry(item.theirs, out);
                break;
        }
        out.end_object();
        if ((item.kind == exports::ItemKind::fresh || item.kind == exports::ItemKind::conflict) &&
            payload.passwords.contains(item.theirs.id))
            ++passwords;
    }
    out.end_array().member("passwords", passwords).end_object();
    return JsonText{out.take()};
}

JsonText applied_answer(std::uint64_t written, const exports::Applied& applied) {
    json::Writer out;
    out.begin_object()
        .member("written", written)
        .member("kept", applied.kept)
        .member("same", applied.same)
        .member("twice", applied.twice)
        .end_object();
    return JsonText{out.take()};
}

}  // namespace

boost::asio::awaitable<Outcome> book_import_preview(const Caller& caller, state::AppState& state, std::string text,
                                                    cred::Secret passphrase) {
    // The file is opened off the window's thread: the derivation takes what the file asks for.
    auto job = co_await caller.runtime.blocking(
        [&]() -> std::optional<Result<exports::Payload>> { return exports::open_export(text, passphrase.text()); });
    Result<exports::Payload>& opened = *job;
    if (!opened) co_return opened.failure();

    reload_stores(state);
    auto mine = book_entries(state);
    if (!mine) co_return mine.failure();
    const auto plan = exports::plan_import(*mine, opened->entries);
    JsonText answer = preview_answer(plan, *opened);

    auto held = state.pending_import.lock();
    if (!held) co_return held.failure();
    // The earlier pending import, if any, goes here and its passwords are wiped.
    (*held)->replace(exports::PendingImport{std::move(*opened), {}});
    co_return answer;
}

namespace {

// The apply's work on the import it took, from the plan to the last password step; see book_import_apply. A
// refusal leaves in `pending` what a next apply must finish.
Outcome apply_taken(state::AppState& state, const Choices& choices, exports::PendingImport& pending) {
    auto mine = book_entries(state);
    if (!mine) return mine.failure();
    const auto plan = exports::plan_import(*mine, pending.payload.entries);
    exports::Applied applied = exports::apply_import(plan, choices.by_id, pending.payload.passwords, pending.owed);
    if (auto checked = vault_check(state, applied.writes); !checked) return checked.failure();

    auto saved = save_written_entries(state, applied.writes);
    if (!saved) return saved.failure();

    // The password steps, write by write in plan order, up to the first write whose entry was not saved. A
    // password is kept only after its entry is saved; when a step fails, every saved entry from there on owes
    // what it still lacks, so that applying again finishes it although it is no longer new.
    book::Keepers keepers = state.keepers();
    std::size_t saved_count = 0;
    std::uint64_t written = 0;
    // The writes carried out, each with its entry as saved.
    std::vector<std::pair<const book::Entry*, const exports::ImportWrite*>> done;
    for (const exports::ImportWrite& write : applied.writes) {
        if (write.save && saved_count == saved->saved.size()) break;
        done.emplace_back(write.save ? &saved->saved[saved_count++] : &write.entry, &write);
    }
    for (std::size_t i = 0; i < done.size(); ++i) {
        const auto [entry, write] = done[i];
        std::optional<Failure> failed;
        bool password_kept = !write->password;
        if (write->password) {
            if (auto put = book::put_entry_password(keepers, *entry, *write->password); !put)
                failed = put.failure();
            else
                password_kept = true;
        }
        if (!failed && write->former) {
            if (auto removed = book::remove_entry_password(keepers, *write->former); !removed)
                failed = removed.failure();
        }
        if (failed) {
            owe(pending, *entry, *write, password_kept);
            for (std::size_t later = i + 1; later < done.size(); ++later)
                owe(pending, *done[later].first, *done[later].second, false);
            return *failed;
        }
        pending.owed.erase(entry->id);
        ++written;
    }
    if (saved->refused) return *saved->refused;
    return applied_answer(written, applied);
}

// One apply at a time, each on the import it takes out of the slot: the slot's lock is held only to take the
// import and to give back what a refusal leaves, never across the writes, which for a file of thousands of
// entries take long (a credential store call or a seal of the vault per password). A cancel or the launcher's
// close meanwhile is not kept waiting; it marks the import dropped, and a refused apply then keeps nothing.
Outcome apply_pending(state::AppState& state, const Choices& choices) {
    std::lock_guard turn(state.import_apply_turn);
    std::optional<exports::PendingImport> taken;
    {
        auto held = state.pending_import.lock();
        if (!held) return held.failure();
        taken = (*held)->take();
    }
    if (!taken) return fail(said::import_nothing_pending);

    Outcome outcome = apply_taken(state, choices, *taken);
    if (!outcome) {
        if (auto held = state.pending_import.lock_unless_poisoned()) (*held)->put_back(std::move(*taken));
    }
    // Whatever did not go back goes here, its passwords wiped.
    taken.reset();
    return outcome;
}

}  // namespace

boost::asio::awaitable<Outcome> book_import_apply(const Caller& caller, state::AppState& state, Choices choices) {
    // A close meanwhile waits for the apply's last password step; once the process is ending none starts.
    auto writing = state.write_jobs.begin();
    if (!writing) co_return writing.failure();
    // An import of thousands of entries keeps as many passwords, each a call to the credential store or a new
    // seal of the vault: the work runs off the window's thread, so that the page goes on drawing (its busy
    // state, its bar) until the answer comes.
    auto done =
        co_await caller.runtime.blocking([&]() -> std::optional<Outcome> { return apply_pending(state, choices); });
    co_return std::move(*done);
}

Outcome book_import_cancel(const Caller&, state::AppState& state) {
    auto held = state.pending_import.lock();
    if (!held) return held.failure();
    (*held)->drop();
    return JsonText::null();
}

}  // namespace pellora::commands
