#pragma once
// The address book commands of the launcher page: listing, saving and deleting entries. Saving is the one with
// decisions of its own: when the vault must be open before anything is written, and how a kept password
// follows an entry from one store to another.
#include <optional>
#include <string>

#include "book/book.hpp"
#include "commands/command.hpp"
#include "cred/secret.hpp"
#include "json/value.hpp"
#include "state/app_state.hpp"
#include "trust/pin_changes.hpp"

namespace pellora::commands {

// The argument of book_save: the entry (an empty id asks for a new one), a new password (null, absent and ""
// all mean none), and the key the device showed when last opened by address, to pin for the entry.
struct Save {
    book::Entry entry;
    std::optional<cred::Secret> password;
    std::optional<trust::Bind> bind;
};
Result<void> read_value(const json::Value& value, Save& out);

Outcome book_list(const Caller& caller, state::AppState& state);
Outcome book_save(const Caller& caller, state::AppState& state, Save req);
Outcome book_delete(const Caller& caller, state::AppState& state, std::string id);

}  // namespace pellora::commands
