#pragma once
// Router windows on the desktop framework: the settings every window of a router session is made with, the
// session's own window made from a thread other than the event loop's, its further windows, what the items
// of its menu do, and the monitors for its placement.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "place/fit_place.hpp"
#include "ports/windows.hpp"
#include "said/language.hpp"
#include "result/result.hpp"

namespace pellora::state {
struct AppState;
}

namespace pellora::windows {

// A window of a router session before it is placed: the blank page first, the title, the menu in the
// session's language, the least inner size, what its page may load (bound to the session's proxy port), the
// windows its page opens on the proxy made further windows of the session, and Ctrl+N (with or without
// Shift) starting a new session, never seen by the page.
desktop::WindowSpec router_window_spec(desktop::App& app, state::AppState& state, const std::string& window_label,
                                       const std::string& title, said::Language language, std::uint16_t proxy_port);

// Creates the session's own window on the blank page, at its placement when it has one, and only then sends
// it to the entry address; waits for the event loop to do it. Never call it on the event loop's thread.
Result<void> create_router_window(desktop::App& app, state::AppState& state, const ports::RouterWindowRequest& request);

// The monitors as the placement fit reads them; waits for the event loop. Never call it on that thread.
std::vector<place::Screen> list_screens(desktop::App& app);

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

}  // namespace pellora::windows
