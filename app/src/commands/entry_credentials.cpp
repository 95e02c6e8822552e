#include "commands/helpers.hpp"
#include "commands/entry_credentials.hpp"

#include "book/book.hpp"
#include "cred/credentials.hpp"
#include "said/said.hpp"
#include "state/app_state.hpp"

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
        auto password = state.vault_passwords->read(entry.id);
        if (password) {
            if (!*password) return std::optional<proxy::Login>();
            return std::optional<proxy::Login>(login_of(entry, std::move(**password)));
        }
        // Locked again since the question: the handed-over password may still serve.
        if (password.error() != said::unlock_first) return password.failure();
    }
    return handed_login(state, entry);
}

Result<std::optional<proxy::Login>> credential_store_login(state::AppState& state, const book::Entry& entry) {
    if (auto refused = open_credential_store(state)) return fail(*refused);
    cred::PasswordRead read = cred::read_entry_password(*state.credentials, entry.id);
    if (read.error) return fail(*read.error);
    if (!read.password) return std::optional<proxy::Login>();
    return std::optional<proxy::Login>(login_of(entry, std::move(*read.password)));
}

}  // namespace

Result<std::optional<proxy::Login>> resolve_entry_credentials(state::AppState& state, const std::string& entry_id) {
    // The book's lock is given back before any other is taken.
    auto entry = copy_of_entry(state, entry_id);
    if (!entry) return entry.failure();
    switch (entry->store) {
        case book::Store::none: return std::optional<proxy::Login>();
        case book::Store::credman: return credential_store_login(state, *entry);
        case book::Store::vault: return vault_login(state, *entry);
    }
    return std::optional<proxy::Login>();
}

}  // namespace pellora::commands
