#pragma once
// Loading the stores at start-up. A store that fails to load is never fatal: its sentence joins the load
// errors (address book, pin store, settings, in that order) and the store keeps its fallback state.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace pellora::start {

struct LoadedStores {
    std::vector<std::string> errors;
    std::optional<book::Book> book;     // nothing when addressbook.json could not be read
    std::optional<pin::PinStore> pins;  // nothing when the pin store could not be read
    settings::Settings settings;        // the defaults when settings.json could not be read
};

LoadedStores load_stores(const std::filesystem::path& data_folder);

// Moves what was loaded into the state's locked parts, before the state is shared with anything.
void place_stores(state::AppState& state, LoadedStores&& stores);

}  // namespace pellora::start
