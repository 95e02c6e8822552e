#include "commands/vault_commands.hpp"

#include <cstdio>
#include <optional>

#include "book/book_file.hpp"
#include "commands/helpers.hpp"
#include "commands/reload_stores.hpp"
#include "commands/stores.hpp"
#include "cred/secret.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "vault/vault.hpp"

namespace pellora::commands {
namespace {

// Puts the vault into the slot (one held there before is wiped as it goes); on a poisoned slot the new vault is
// wiped instead and the answer is "busy".
Outcome hold(state::AppState& state, vault::Vault opened) {
    auto held = state.vault.lock();
    if (!held) return held.failure();
    **held = std::move(opened);
    return JsonText::null();
}

// The clean-up after an unlock: under addressbook.json.lock, the passwords no entry keeps in the vault leave it
// (under vault.json.lock, after reading it again). An address book that keeps none while the vault holds some
// is taken for a mistake, not an instruction: nothing is removed and standard error says so. The book's lock is
// never waited for: held by another launcher (an import placing its book, say), the clean-up is left to a
// later unlock, and this one stands.
Result<void> prune(const std::filesystem::path& data, vault::Vault& opened) {
    const std::filesystem::path book_path = data / "addressbook.json";
    auto book_lock = store::try_lock(store::store_lock_path(book_path));
    if (!book_lock) return book_lock.failure();
    if (!*book_lock) return ok();
    auto book = book::read_book(book_path);
    if (!book) return book.failure();
    if (!book->present) return ok();
    std::vector<std::string> keep;
    for (const book::Entry& entry : book->entries)
        if (entry.store == book::Store::vault) keep.push_back(entry.id);
    if (keep.empty() && !opened.secrets.empty()) {
        std::fprintf(stderr, "vault: the address book keeps no password in the vault, which holds %zu; none deleted\n",
                     opened.secrets.size());
        return ok();
    }
    auto removed = vault::keep_only(opened, keep);
    if (!removed) return removed.failure();
    return ok();
}

}  // namespace

Outcome vault_state(const Caller&, state::AppState& state) {
    const std::filesystem::path path = vault_path(state);
    const bool exists = vault::vault_file_exists(path);
    bool unlocked = false;
    {
        auto vault = store_if_read(state.vault);
        if (!vault) return vault.failure();
        unlocked = vault.read();
    }
    json::Writer out;
    out.begin_object()
        .member("exists", exists)
        .member("unlocked", unlocked)
        .member("path", path.string())
        .member("min_master", vault::min_master)
        .end_object();
    return JsonText{out.take()};
}

Outcome vault_lock(const Caller&, state::AppState& state) {
    auto held = state.vault.lock();
    if (!held) return held.failure();
    (*held)->reset();  // the key and every password are wiped as the vault goes
    return JsonText::null();
}

boost::asio::awaitable<Outcome> vault_create(const Caller& caller, state::AppState& state, cred::Secret master) {
    // A close meanwhile waits for the new vault file.
    auto writing = state.write_jobs.begin();
    if (!writing) co_return writing.failure();
    const std::filesystem::path path = vault_path(state);
    auto made = co_await caller.runtime.blocking(
        [&] { return std::optional(vault::create_vault_job(path, std::move(master))); });
    if (!*made) co_return made->failure();
    co_return hold(state, std::move(**made));
}

boost::asio::awaitable<Outcome> vault_unlock(const Caller& caller, state::AppState& state, cred::Secret master) {
    // A close meanwhile waits for the clean-up's writes to the vault.
    auto writing = state.write_jobs.begin();
    if (!writing) co_return writing.failure();
    const std::filesystem::path path = vault_path(state);
    auto opened = co_await caller.runtime.blocking(
        [&] { return std::optional(vault::unlock_vault_job(path, std::move(master))); });
    if (!*opened) co_return opened->failure();
    reload_stores(state);
    // The clean-up waits for two lock files: away from the task workers too.
    auto pruned =
        co_await caller.runtime.blocking([&] { return std::optional(prune(state.facts.data_folder, **opened)); });
    if (!*pruned) co_return pruned->failure();  // the opened vault is wiped as it goes
    Outcome held = hold(state, std::move(**opened));
    if (!held) co_return held;
    // What a refused import could not give back while the vault was locked is given back now; when it still
    // cannot be, the next change of the vault tries again, and the unlock stands.
    (void)co_await caller.runtime.blocking([&] { return std::optional(state.vault_passwords->give_back({})); });
    co_return held;
}

}  // namespace pellora::commands
