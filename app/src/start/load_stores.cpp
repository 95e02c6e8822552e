#include "start/load_stores.hpp"

namespace pellora::start {

LoadedStores load_stores(const std::filesystem::path&) {
    LoadedStores stores;
    // 1. read_book of "addressbook.json"; 2. load_pins with the book's entries when it was read;
    // 3. read_settings of "settings.json". Each failure appends its sentence to stores.errors.
    return stores;
}

void place_stores(state::AppState&, LoadedStores&&) {}

}  // namespace pellora::start
