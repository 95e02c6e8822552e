#pragma once
// The commands that serve the launcher window itself: its facts, its start request, hiding it, looking again under
// a still pointer, and opening a web link in the person's browser.
#include <string>

#include "commands/command.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

Outcome app_info(const Caller& caller, state::AppState& state);
Outcome take_launch(const Caller& caller, state::AppState& state);
Outcome launcher_hide(const Caller& caller);
Outcome recheck_pointer(const Caller& caller);
Outcome open_external(const Caller& caller, std::string url);

}  // namespace pellora::commands
