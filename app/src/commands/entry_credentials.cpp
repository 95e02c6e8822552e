#include "commands/helpers.hpp"
#include "commands/entry_credentials.hpp"

#include "book/book.hpp"
#include "book/book_file.hpp"
#include "cred/credentials.hpp"
#include "said/said.hpp"
#include "state/app_state.hpp"
#include "store/lock_file.hpp"

namespace pellora::commands {
namespace {

Result<book::Entry> copy_of_entry(state::AppState& state, const std::string& entry_id) {
    auto book = state.book.lock();
    if (!book) return book.failure();
    const book::Entry* entry = **book ? book::find_entry((**book)->entries, entry_id) : nullptr;
    if (!entry) return fail(said::entry_gone);
    return book::clone_entry(*entry);
}

proxy::Login login_of(const book::Entry& entry, cred::Secret password) {
    return proxy::Login{entry.user, std::move(password)};
}

// Only consulted while the vault is locked, and only for the very entry the password was handed over for.
Result<std::optional<proxy::Login>> handed_login(state::AppState& state, const book::Entry& entry) {
    auto handed = state.handed_password.lock();
    if (!handed) return handed.failure();
    if (**handed && (**handed)->entry_id() == entry.id)
        return std::optional<proxy::Login>(login_of(entry, (**handed)->password().copy()));
    return fail(said::unlock_for_entry);
}

Result<std::optional<proxy::Login>> vault_login(state::AppState& state, const book::Entry& entry) {
    auto unlocked = state.vault_passwords->unlocked();
    if (!unlocked) return unlocked.failure();
    if (*unlocked) {
        // What vault.json holds, read again under its lock: the book names the fields of that password.
        auto password = state.vault_passwords->read_current(entry.id);
        if (password) {
            if (!*password) return std::optional<proxy::Login>();
            return std::optional<proxy::Login>(login_of(entry, std::move(**password)));
        }
        // Locked again since the question: the handed-over password may still serve.
        if (password.error() != said::unlock_first) return password.failure();
    }
    return handed_login(state, entry);
}

// The store opened before the entry's lock was taken.
Result<std::optional<proxy::Login>> credential_store_login(state::AppState& state, const book::Entry& entry) {
    cred::PasswordRead read = cred::read_entry_password(*state.credentials, entry.id);
    if (read.error) return fail(*read.error);
    if (!read.password) return std::optional<proxy::Login>();
    return std::optional<proxy::Login>(login_of(entry, std::move(*read.password)));
}

}  // namespace

Result<book::Entry> read_entry_locked(state::AppState& state, const book::Entry& copy, book::EntryLocks& lock) {
    auto taken = book::lock_entries(book_path(state), {copy.id});
    if (!taken) return taken.failure();
    // Read whole, without the book's lock: a writer replaces the file by a rename, never in place. A file that
    // cannot be read is one no writer replaces either: this process's copy stands for it.
    auto now = book::read_book(book_path(state));
    lock = std::move(*taken);
    if (!now || !now->present) return book::clone_entry(copy);
    const book::Entry* entry = book::find_entry(now->entries, copy.id);
    if (!entry) {
        lock.release_all();
        return fail(said::entry_gone);
    }
    return book::clone_entry(*entry);
}

Result<std::optional<proxy::Login>> resolve_entry_credentials(state::AppState& state, const std::string& entry_id) {
    // The book's lock is given back before any other is taken.
    auto entry = copy_of_entry(state, entry_id);
    if (!entry) return entry.failure();
    // Every lock this read waits for shares one bound.
    store::WaitBudget waits;
    bool store_open = false;
    // Rounds only follow another launcher's move of the entry into the credential store between two readings.
    constexpr int most_rounds = 3;
    for (int round = 0; round < most_rounds; ++round) {
        // The credential store opened (its prompt answered, what dead processes owe there made) before the entry's
        // lock is taken: no prompt and no other entry's lock is waited for under it.
        if (entry->store == book::Store::credman && !store_open) {
            if (auto refused = open_credential_store(state)) return fail(*refused);
            store_open = true;
        }
        book::EntryLocks lock;
        auto now = read_entry_locked(state, *entry, lock);
        if (!now) return now.failure();
        if (now->store == book::Store::credman && !store_open) {
            entry = std::move(now);
            continue;
        }
        switch (now->store) {
            case book::Store::none: return std::optional<proxy::Login>();
            case book::Store::credman: return credential_store_login(state, *now);
            case book::Store::vault: return vault_login(state, *now);
        }
        return std::optional<proxy::Login>();
    }
    return fail(said::book_busy);
}

}  // namespace pellora::commands
