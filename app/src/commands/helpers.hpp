#pragma once
// Small pieces every command body shares.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "book/operations.hpp"
#include "commands/command.hpp"

namespace pellora::commands {

inline constexpr std::string_view not_from_this_window = "not from this window";

// Every body opens with this: commands are the launcher window's alone. The label must be exactly "main".
Result<void> require_main_window(std::string_view window_label);

// Whole seconds since 1970-01-01 00:00 UTC, rounded down; a clock set before then gives 0.
std::uint64_t now_unix_secs();
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);

// The ids of the saved entries whose address names the host (ASCII case aside, any port), in address-book
// order; none while the address book has not been read. "busy" when the book's lock was left by a failed
// holder. The lock is held only while the list is made.
Result<std::vector<std::string>> state_lookup_busy(state::AppState& state, std::string_view host);

// addressbook.json in the data folder.
std::filesystem::path book_path(const state::AppState& state);
// vault.json in the data folder, whether the vault is unlocked or not.
std::filesystem::path vault_path(const state::AppState& state);

// addressbook.json.lock taken and the file read under it, for a change of the book, before the book's lock in
// the state: the change may wait long for the lock file (another launcher's import holds it across the
// credential store's prompts), and meanwhile every other command still reaches the book.
book::BookReading read_book_file(const state::AppState& state);

// The credential store opened for a command that will use it, before the command takes any lock (its unlock prompt
// may wait for the person without end), and what is owed there made at once: the removals that earlier deletes,
// imports and moves into the vault could not make (book/owed_passwords.hpp). Every command that opens the store
// opens it here. "Credential Manager: {}" when it stays locked.
std::optional<std::string> open_credential_store(state::AppState& state);

}  // namespace pellora::commands
