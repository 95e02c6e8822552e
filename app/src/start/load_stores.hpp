#pragma once
// Loading the stores at start-up. A store that fails to load is never fatal: its sentence joins the load
// errors (address book, pin store, settings, in that order) and the store keeps its fallback state.
#include <filesystem>
#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace pellora::start {

struct LoadedStores {
    std::vector<std::string> errors;
    // The address book (or unread), the pin store (or unread) and the settings (the defaults of a missing
    // file when the read failed) join here, read in that order, when their readers are built.
};

LoadedStores load_stores(const std::filesystem::path& data_folder);

// Moves what was loaded into the state's locked parts, before the state is shared with anything.
void place_stores(state::AppState& state, LoadedStores&& stores);

}  // namespace pellora::start
