#pragma once
// The small menu of every router window: one item starts a new, independent session of the application
// (a process of its own with its own launcher), the other opens a further window onto the same session.
// Ctrl+N starts a new session as well, from anywhere in the window (see router_window_spec).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "said/result.hpp"

namespace pellora {

namespace state {
struct AppState;
}

inline constexpr std::string_view new_launcher_prefix = "new-launcher:";
inline constexpr std::string_view open_window_prefix = "open-window:";

// The "App" menu for the window with this label, in Indonesian or English.
desktop::Menu build_window_menu(bool indonesian, const std::string& label);

// Starts the executable (read once at start; nothing when it could not be found) again as a new session:
// "--new-session", "--lang" and "id" or "en", nothing else. Failures go to standard error only; the child
// is neither waited for nor watched.
void start_new_session(const std::optional<std::filesystem::path>& executable, std::string_view language);

// What a chosen menu item asks for.
struct MenuChoice {
    enum Kind { nothing, new_session, open_window } kind = nothing;
    std::string value;  // the language text, or the label of the window the item belongs to
};
MenuChoice read_menu_choice(std::string_view item_id);

// A further window of the session that the window with this label belongs to, as the session's own window is
// made but without a place of its own: its label the session's label, "_w" and the session's count of further
// windows (raised here, and kept raised whatever happens next), the source window's inner size. "that window is
// closed" or "busy" when it cannot be had. Runs on the event loop's thread.
struct FurtherWindow {
    desktop::WindowSpec window_spec;
    std::uint16_t proxy_port = 0;  // the session's
};
Result<FurtherWindow> further_window_spec(desktop::App& app, state::AppState& state, const std::string& source_label);

// Opens a further window of the session that the window with this label belongs to, on the page that window
// shows, at its inner size: "that window is closed", "busy", "cannot make the window's menu: …" or
// "cannot open the window: …" when it cannot. Runs on the event loop's thread.
Result<void> open_extra_window(desktop::App& app, state::AppState& state, const std::string& source_label);

// The menu handler of every window of the application. Answers nothing: what fails goes to standard error.
void on_menu_event(desktop::App& app, const std::string& item_id);

}  // namespace pellora
