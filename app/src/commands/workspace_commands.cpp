#include "commands/workspace_commands.hpp"

#include <filesystem>

#include "book/book_file.hpp"
#include "book/operations.hpp"
#include "book/passwords.hpp"
#include "commands/book_commands.hpp"
#include "commands/entry_credentials.hpp"
#include "commands/helpers.hpp"
#include "commands/stores.hpp"
#include "cred/credentials.hpp"
#include "json/writer.hpp"
#include "new_session/session_args.hpp"
#include "new_session/start.hpp"
#include "os/spawn.hpp"
#include "said/language.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"

namespace pellora::commands {
namespace {

// The entries a workspace names that the book still holds, in its order; ids that name no entry pass without
// a trace.
Result<std::vector<book::Entry>> gather(state::AppState& state, const std::string& id) {
    auto book = read_store(state.book, book_unread);
    if (!book) return book.failure();
    const book::Workspace* workspace = nullptr;
    for (const auto& w : book->workspaces)
        if (w.id == id) {
            workspace = &w;
            break;
        }
    if (!workspace) return fail(said::entry_gone);
    std::vector<book::Entry> gathered;
    for (const auto& entry_id : workspace->entries)
        if (const book::Entry* entry = book::find_entry(book->entries, entry_id))
            gathered.push_back(book::clone_entry(*entry));
    return gathered;
}

// The password this process can hand to the entry's session: the vault's copy while the vault is unlocked.
// An entry kept in the credential store is handed nothing; its session reads the store itself, and only
// whether a password is kept there decides whether the entry waits.
struct Handing {
    std::optional<cred::Secret> password;
    bool waits = true;
};

// `swept`: whether an earlier open of this command made what is owed in the credential store; the first open that
// succeeds makes it, the later ones only open. `entry` becomes the entry as the book names it while its password is
// read (under the entry's lock): the session starts with the fields that password belongs to.
Result<Handing> password_to_hand(state::AppState& state, book::Entry& entry, bool& swept) {
    Handing handing;
    // The credential store opened before the entry's lock is taken: no prompt waits under it. A store that stays
    // locked is read as keeping nothing: the entry's session asks it again.
    bool store_open = false;
    if (entry.store == book::Store::credman) {
        const auto refused = swept ? cred::open_store(*state.credentials) : open_credential_store(state);
        swept = swept || !refused;
        store_open = !refused;
    }
    book::EntryLocks lock;
    auto now = read_entry_locked(state, entry, lock);
    if (!now) {
        // An entry gone from the book since it was gathered is handed nothing; its session finds it gone.
        if (now.error() == said::entry_gone) return handing;
        return now.failure();
    }
    entry = std::move(*now);
    switch (entry.store) {
        case book::Store::none: break;
        case book::Store::credman: {
            if (!store_open) break;
            auto kept = cred::read_entry_password(*state.credentials, entry.id);
            handing.waits = !kept.password;
            break;
        }
        case book::Store::vault: {
            auto unlocked = state.vault_passwords->unlocked();
            if (!unlocked) return unlocked.failure();
            if (!*unlocked) break;
            // What vault.json holds, read again under its lock: the book names the fields of that password.
            auto kept = state.vault_passwords->read_current(entry.id);
            if (!kept) {
                if (kept.error() == sync::busy) return kept.failure();
                break;
            }
            if (*kept) {
                handing.password = std::move(**kept);
                handing.waits = false;
            }
            break;
        }
    }
    return handing;
}

}  // namespace

Outcome workspace_save(const Caller&, state::AppState& state, book::Workspace workspace) {
    const book::BookReading reading = read_book_file(state);
    auto book = read_store(state.book, book_unread);
    if (!book) return book.failure();
    auto saved = book::save_workspace(*book, std::move(workspace), reading);
    if (!saved) return saved.failure();
    return JsonText{book::write_workspace(*saved)};
}

Outcome workspace_delete(const Caller&, state::AppState& state, std::string id) {
    const book::BookReading reading = read_book_file(state);
    auto book = read_store(state.book, book_unread);
    if (!book) return book.failure();
    auto deleted = book::delete_workspace(*book, id, reading);
    if (!deleted) return deleted.failure();
    return JsonText::null();
}

Outcome workspace_open(const Caller&, state::AppState& state, std::string id, std::string lang) {
    const said::Language language = said::language_of(lang);
    // The entries' locks, one at a time, share one wait's bound.
    store::WaitBudget waits;
    auto gathered = gather(state, id);
    if (!gathered) return gathered.failure();
    std::size_t left_out = 0;
    if (gathered->size() > workspace_open_limit) {
        left_out = gathered->size() - workspace_open_limit;
        gathered->resize(workspace_open_limit);
    }
    auto executable = new_session::running_executable(state.facts.executable);
    if (!executable) return fail("where this app is is unknown: " + executable.error());

    std::size_t started = 0;
    std::vector<std::string> waiting;
    bool swept = false;
    for (book::Entry& entry : *gathered) {
        auto handing = password_to_hand(state, entry, swept);
        if (!handing) return handing.failure();
        if (handing->waits) waiting.push_back(entry.name);
        const bool handed = handing->password.has_value();
        auto words = new_session::entry_session_args(language, entry.id, handed, entry.address, entry.user);
        std::optional<cred::Secret> line;
        if (handed) {
            // One allocation of the right size, so that growing leaves no copy behind; the secret wipes what the
            // string still holds when it takes the text.
            std::string text;
            text.reserve(handing->password->text().size() + 1);
            text.append(handing->password->text()).push_back('\n');
            line.emplace(std::move(text));
        }
        auto child =
            os::spawn_detached(*executable, words, line ? std::optional<std::string_view>(line->text()) : std::nullopt);
        if (!child) return fail("cannot start a session for " + entry.name + ": " + child.error());
        ++started;
    }

    json::Writer out;
    out.begin_object().member("started", started).key("waiting").begin_array();
    for (const auto& name : waiting) out.string(name);
    out.end_array().member("left_out", left_out).end_object();
    return JsonText{out.take()};
}

}  // namespace pellora::commands
