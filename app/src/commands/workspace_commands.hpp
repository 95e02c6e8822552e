#pragma once
// The workspace commands: saving and deleting a named set of saved devices, and opening it, which starts one
// session process of this executable per device, each with the device's kept password on its standard input
// when this process can give it.
#include <string>

#include "book/book.hpp"
#include "commands/command.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

// At most this many sessions start for one opening.
inline constexpr std::size_t workspace_open_limit = 24;

Outcome workspace_save(const Caller& caller, state::AppState& state, book::Workspace workspace);
Outcome workspace_delete(const Caller& caller, state::AppState& state, std::string id);
Outcome workspace_open(const Caller& caller, state::AppState& state, std::string id, std::string lang);

}  // namespace pellora::commands
