/*
 * Packs what a menu item needs into its id, as a prefix and a value, and takes it apart again when
 * the item is chosen.
 */
#include "windows/router_menu.hpp"

namespace pellora::windows {

desktop::Menu build_window_menu(said::Language language, const std::string& label) {
    const bool indonesian = language == said::Language::indonesian;
    desktop::Menu menu;
    menu.text = indonesian ? "Aplikasi" : "App";
    menu.items.push_back({std::string(new_launcher_prefix) + std::string(said::code_of(language)),
                          indonesian ? "Pellora baru" : "New Pellora", "<Control>n"});
    menu.items.push_back(
        {std::string(open_window_prefix) + label, indonesian ? "Buka di jendela baru" : "Open in new window", ""});
    return menu;
}

// The value is whatever follows the prefix, even nothing: "open-window:router-3" gives open_window
// with "router-3". An id with neither prefix keeps the default kind, nothing.
MenuChoice read_menu_choice(std::string_view item_id) {
    if (item_id.starts_with(new_launcher_prefix))
        return {MenuChoice::new_session, std::string(item_id.substr(new_launcher_prefix.size()))};
    if (item_id.starts_with(open_window_prefix))
        return {MenuChoice::open_window, std::string(item_id.substr(open_window_prefix.size()))};
    return {};
}

}  // namespace pellora::windows
