#pragma once
// Bringing this process's copies of the address book, the pin store and the settings up to date from their
// files, so that a command sees what other processes sharing the data folder wrote since. A file that cannot
// be read leaves its copy as it was, without a word; the start-up load errors stay as they are.
#include <optional>
#include <vector>

#include "pin/pin_keys.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

void reload_stores(state::AppState& state);

// The pin store's part of it alone: loaded again, with these entries for carrying the older pins.json over.
void reload_pins(state::AppState& state, const std::optional<std::vector<pin::EntryAddress>>& entries);

}  // namespace pellora::commands
