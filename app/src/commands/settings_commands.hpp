#pragma once
// The Settings tab's commands: reading the settings, and saving the three values the person edits there.
#include "commands/command.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

Outcome settings_get(const Caller& caller, state::AppState& state);
Outcome settings_set(const Caller& caller, state::AppState& state, settings::Settings settings);

// Empty (after trimming: the built-in source) or beginning with "https://" in any case.
bool is_https_source(std::string_view update_url);

}  // namespace pellora::commands
