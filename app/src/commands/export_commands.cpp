#include "commands/export_commands.hpp"

#include <optional>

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
#include "store/atomic_write.hpp"

namespace pellora::commands {
namespace {

// Every entry of the book (reloaded before the body), as any process sharing the data folder last saved it.
Result<std::vector<book::Entry>> entries_to_export(state::AppState& state) {
    auto book = read_store(state.book, book_unread_see_about);
    if (!book) return book.failure();
    return book::clone_entries(book->entries);
}

// The kept password of each entry that has one, read where its store names; the first refusal ends the
// gathering ("Unlock the vault first." for an entry kept in a locked vault). An entry kept nowhere is not read.
// The vault's passwords are those vault.json holds: another process sharing the data folder may have kept some
// there since this one unlocked, so the map is read again from the file once, at the first entry kept there
// (its refusals are the reload's: "cannot read {}: {}", the master-password sentence, "Unlock the vault first.").
// Opening the credential store makes what is owed there first; when no entry keeps its password there, what is
// owed is made all the same, as far as the store answers unopened (a locked one keeps it for later).
Result<void> gather_passwords(state::AppState& state, transfer::Payload& payload) {
    book::Keepers keepers = state.keepers();
    bool vault_reloaded = false;
    bool credentials_opened = false;
    for (const book::Entry& entry : payload.entries) {
        if (entry.store == book::Store::none) continue;
        if (entry.store == book::Store::credman && !credentials_opened) {
            if (auto refused = open_credential_store(state)) return fail(*refused);
            credentials_opened = true;
        }
        if (entry.store == book::Store::vault && !vault_reloaded) {
            if (auto reloaded = keepers.vault.reload(); !reloaded) return reloaded.failure();
            vault_reloaded = true;
        }
        auto kept = book::vault_read_gate(keepers, entry);
        if (!kept) return kept.failure();
        if (*kept) payload.passwords.insert_or_assign(entry.id, std::move(**kept));
    }
    if (!credentials_opened) book::make_all_owed(keepers, book_path(state));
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
