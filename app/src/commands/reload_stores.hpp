#pragma once
// Bringing this process's copies of the address book, the pin store and the settings up to date from their
// files, so that a command sees what other processes sharing the data folder wrote since. A file that cannot
// be read leaves its copy as it was, without a word; the start-up load errors stay as they are.
#include "state/app_state.hpp"

namespace pellora::commands {

void reload_stores(state::AppState& state);

}  // namespace pellora::commands
