#pragma once
// Forgetting a device key pinned by serial, so that the device's next key is met as a first contact again.
#include <string>

#include "commands/command.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

// Removes the unit's lines from known_units; null, or the atomic write's failure. A file that is missing,
// unreadable or names no such unit is left as it is.
Outcome forget_unit_key(const Caller& caller, state::AppState& state, std::string serial);

}  // namespace pellora::commands
