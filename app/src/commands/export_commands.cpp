#include "commands/export_commands.hpp"

#include <optional>

#include "book/book_file.hpp"
#include "book/entry_locks.hpp"
#include "book/owed_passwords.hpp"
#include "book/passwords.hpp"
#include "commands/helpers.hpp"
#include "commands/stores.hpp"
#include "cred/credentials.hpp"
#include "cred/secret.hpp"
#include "transfer/export_file.hpp"
#include "transfer/export_name.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"

namespace pellora::commands {
namespace {

// Every entry of the book (reloaded before the body), as any process sharing the data folder last saved it.
Result<std::vector<book::Entry>> entries_to_export(state::AppState& state) {
    auto book = read_store(state.book, book_unread_see_about);
    if (!book) return book.failure();
    return book::clone_entries(book->entries);
}

bool keeps_in(const std::vector<book::Entry>& entries, book::Store store) {
    for (const book::Entry& entry : entries)
        if (entry.store == store) return true;
    return false;
}

std::vector<std::string> ids_of(const std::vector<book::Entry>& entries) {
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const book::Entry& entry : entries) ids.push_back(entry.id);
    return ids;
}

// How many times the entries' locks are taken again for entries another launcher added meanwhile, before the
// export is refused as busy: each round only follows a change made between two readings.
constexpr int most_lock_rounds = 8;

// The book read again under the locks of all its entries, whose passwords are then read where it names: every
// change of an entry's password (another launcher's save, delete, move between stores, import) is made under that
// entry's lock, so the book and the stores agree for as long as the locks are held, and each entry gets the password
// the book keeps for it as read here. An entry another launcher added since the locks were asked for has none of
// them held: the locks are let go and taken again with its id, in one ascending take. The credential store is opened
// (its prompt answered) before the locks are taken, and again with them let go should the reading find an entry
// kept there that the first look did not; no lock file is held across its calls. The first refusal ends the
// gathering ("Unlock the vault first." for an entry kept in a locked vault). An entry kept nowhere is not read.
// The vault's passwords are those vault.json holds: another process sharing the data folder may have kept some
// there since this one unlocked, so the map is read again from the file once under the locks (its refusals are the
// reload's: "cannot read {}: {}", the master-password sentence, "Unlock the vault first."). Opening the credential
// store makes what is owed there first; when no entry keeps its password there, what is owed is made all the same,
// as far as the store answers unopened (a locked one keeps it for later), once the locks are let go.
Result<void> gather_passwords(state::AppState& state, transfer::Payload& payload) {
    book::Keepers keepers = state.keepers();
    const std::filesystem::path path = book_path(state);
    bool store_open = false;
    // The entries' locks and the vault's of every round waited for within one bound in all.
    store::WaitBudget waits;
    for (int round = 0;; ++round) {
        if (round == most_lock_rounds) return fail(said::book_busy);
        if (!store_open && keeps_in(payload.entries, book::Store::credman)) {
            if (auto refused = open_credential_store(state)) return fail(*refused);
            store_open = true;
        }
        auto locks = book::lock_entries(path, ids_of(payload.entries));
        if (!locks) return locks.failure();
        auto now = book::read_book(path);
        if (!now) return now.failure();
        // An entry kept in the credential store that the store was not opened for, or one whose lock is not held:
        // the locks let go and the round made again on this reading.
        bool all_held = true;
        for (const book::Entry& entry : now->entries) all_held = all_held && locks->holds(entry.id);
        payload.entries = book::clone_entries(now->entries);
        if (!all_held || (!store_open && keeps_in(payload.entries, book::Store::credman))) continue;

        if (keeps_in(payload.entries, book::Store::vault))
            if (auto reloaded = keepers.vault.reload(); !reloaded) return reloaded.failure();
        for (const book::Entry& entry : payload.entries) {
            if (entry.store == book::Store::none) continue;
            auto kept = book::vault_read_gate(keepers, entry);
            if (!kept) return kept.failure();
            if (*kept) payload.passwords.insert_or_assign(entry.id, std::move(**kept));
        }
        break;
    }
    if (!store_open) book::make_all_owed(keepers, path);
    return ok();
}

}  // namespace

boost::asio::awaitable<Outcome> book_export(const Caller& caller, state::AppState& state, cred::Secret passphrase,
                                            bool with_passwords) {
    // The passphrase is wiped when this command ends, on every path, as its holder goes. A close meanwhile
    // waits for the export file.
    auto writing = state.write_jobs.begin();
    if (!writing) co_return writing.failure();

    auto entries = entries_to_export(state);
    if (!entries) co_return entries.failure();
    transfer::Payload payload{std::move(*entries), {}};
    // Passwords are gathered before the passphrase is judged, so a locked vault is said first; on the blocking
    // pool, since the credential store may wait for the person to answer its unlock prompt.
    if (with_passwords) {
        auto gathered = co_await caller.runtime.blocking(
            [&]() -> std::optional<Result<void>> { return gather_passwords(state, payload); });
        if (!*gathered) co_return gathered->failure();
    }

    // The job reads the payload and the passphrase where this command keeps them until it resumes; its result is
    // wrapped in an optional, since what a blocking job gives must have a default value.
    auto sealed = co_await caller.runtime.blocking([&]() -> std::optional<Result<std::string>> {
        return transfer::seal_export(payload, passphrase.text(), sealed::system_random());
    });
    if (!*sealed) co_return sealed->failure();

    // The time is read once the sealed text is ready, just before the write. A second export within the same
    // second replaces the first whole.
    const auto path = state.facts.data_folder / transfer::exports_folder / transfer::export_file_name(now_unix_secs());
    // No store of the program reads an export back: the person's import reads the text the page gives it.
    if (auto written = store::write_atomically(path, **sealed, {.secret = true, .most_bytes = store::not_read_back});
        !written)
        co_return written.failure();
    json::Writer answer;
    answer.string(path.string());
    co_return JsonText{answer.take()};
}

}  // namespace pellora::commands
