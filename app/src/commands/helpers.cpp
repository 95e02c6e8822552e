/*
 * Shared steps for command bodies: turning away calls from other windows, converting clock times
 * to whole seconds, and deriving the data folder's paths, which the book read and the credential
 * store opening both go through.
 */
#include "commands/helpers.hpp"

#include <chrono>

#include "book/owed_passwords.hpp"
#include "commands/stores.hpp"
#include "pin/pin_keys.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

Result<void> require_main_window(std::string_view window_label) {
    if (window_label == ports::launcher_label) return ok();
    return fail(not_from_this_window);
}

std::uint64_t now_unix_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    // Without this, a clock 1.5 seconds before the epoch would truncate to -1 and wrap to
    // 18446744073709551615 in the unsigned cast.
    if (since_epoch.count() < 0) return 0;
    // duration_cast truncates toward zero, which is rounding down for a time after the epoch.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Result<std::vector<std::string>> state_lookup_busy(state::AppState& state, std::string_view host) {
    auto book = store_if_read(state.book);
    if (!book) return book.failure();
    // An empty list thus means no match or a book not read yet; the caller cannot tell which.
    if (!book.read()) return std::vector<std::string>{};
    return pin::entry_ids_at_host(book->entries, host);
}

std::filesystem::path book_path(const state::AppState& state) { return state.facts.data_folder / "addressbook.json"; }
std::filesystem::path vault_path(const state::AppState& state) { return state.facts.data_folder / "vault.json"; }

book::BookReading read_book_file(const state::AppState& state) { return book::lock_and_read_book(book_path(state)); }

std::optional<std::string> open_credential_store(state::AppState& state) {
    // The book's path goes along because the records of owed removals lie beside that file.
    return book::open_credentials(state.keepers(), book_path(state));
}

}  // namespace pellora::commands
