#include "commands/reload_stores.hpp"

#include "book/book_file.hpp"
#include "pin/pin_file.hpp"

namespace pellora::commands {

void reload_stores(state::AppState& state) {
    const auto& data = state.facts.data_folder;

    // The book first: the pin store is loaded with the entries of the book just read.
    const auto book_path = data / "addressbook.json";
    if (auto bytes = book::read_book_bytes(book_path)) {
        bool unchanged = false;
        if (auto held = state.book.lock_unless_poisoned()) unchanged = **held && book::book_matches(***held, *bytes);
        // Parsed outside the lock: a large book must not hold up the commands that wait for it.
        if (!unchanged) {
            if (auto book = book::book_from_bytes(book_path, *bytes)) {
                if (auto held = state.book.lock_unless_poisoned()) **held = std::move(*book);
            }
        }
    }
    std::optional<std::vector<pin::EntryAddress>> entries;
    if (auto held = state.book.lock_unless_poisoned()) {
        if (**held) entries = pin::entry_addresses((**held)->entries);
    }
    reload_pins(state, entries);

    if (auto settings = settings::read_settings(data / "settings.json")) {
        if (auto held = state.settings.lock_unless_poisoned()) **held = std::move(*settings);
    }
}

void reload_pins(state::AppState& state, const std::optional<std::vector<pin::EntryAddress>>& entries) {
    if (auto pins = pin::load_pins(state.facts.data_folder, entries)) {
        if (auto held = state.pins.lock_unless_poisoned()) **held = std::move(*pins);
    }
}

}  // namespace pellora::commands
