#pragma once
// The small menu of every router window: one item starts a new, independent session of the application
// (a process of its own with its own launcher), the other opens a further window onto the same session.
// Ctrl+N starts a new session as well, from anywhere in the window (see router_window_spec).
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "said/language.hpp"

namespace pellora::windows {

inline constexpr std::string_view new_launcher_prefix = "new-launcher:";
inline constexpr std::string_view open_window_prefix = "open-window:";

// The "App" menu for the window with this label, in the session's language.
desktop::Menu build_window_menu(said::Language language, const std::string& label);

// What a chosen menu item asks for.
struct MenuChoice {
    enum Kind { nothing, new_session, open_window } kind = nothing;
    std::string value;  // the language text, or the label of the window the item belongs to
};
MenuChoice read_menu_choice(std::string_view item_id);

}  // namespace pellora::windows
