#include "start/load_stores.hpp"

#include "book/book_file.hpp"
#include "pin/pin_file.hpp"
#include "store/atomic_write.hpp"

namespace pellora::start {

LoadedStores load_stores(const std::filesystem::path& data_folder) {
    LoadedStores stores;
    if (auto book = book::read_book(data_folder / "addressbook.json"))
        stores.book = std::move(*book);
    else
        stores.errors.push_back(book.error());
    // The pin store after the book: a carry-over of older pins needs the book's entries.
    std::optional<std::vector<pin::EntryAddress>> entries;
    if (stores.book) entries = pin::entry_addresses(stores.book->entries);
    if (auto pins = pin::load_pins(data_folder, entries))
        stores.pins = std::move(*pins);
    else
        stores.errors.push_back(pins.error());
    // Settings writes take no lock file, so no write removes what a killed writer left: each start does, and
    // only the temporary files whose lock nobody holds (a writer holds its own until it is renamed, in whatever
    // pid namespace it runs); anything but a regular file at such a name stays.
    store::remove_abandoned_temporaries(data_folder / "settings.json");
    if (auto settings = settings::read_settings(data_folder / "settings.json"))
        stores.settings = std::move(*settings);
    else
        stores.errors.push_back(settings.error());
    return stores;
}

void place_stores(state::AppState& state, LoadedStores&& stores) {
    **state.book.lock() = std::move(stores.book);
    **state.pins.lock() = std::move(stores.pins);
    **state.settings.lock() = std::move(stores.settings);
}

}  // namespace pellora::start
