#pragma once
// Router windows on the desktop framework: the settings every window of a router session is made with, the
// session's own window made from a thread other than the event loop's, and the monitors for its placement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "desktop/app.hpp"
#include "place/fit_place.hpp"
#include "said/result.hpp"

namespace pellora::state {
struct AppState;
}

namespace pellora::router {

// A window of a router session before it is placed: the blank page first, the title, the menu in the
// session's language, the least inner size, what its page may load (bound to the session's proxy port), the
// windows its page opens on the proxy made further windows of the session, and Ctrl+N (with or without
// Shift) starting a new session, never seen by the page.
desktop::WindowSpec router_window_spec(desktop::App& app, state::AppState& state, const std::string& window_label,
                                       const std::string& title, std::string_view lang, std::uint16_t proxy_port);

// Creates the session's own window on the blank page, at its placement when it has one, and only then sends
// it to the entry address; waits for the event loop to do it. Never call it on the event loop's thread.
Result<void> create_router_window(desktop::App& app, state::AppState& state, const commands::RouterWindowRequest& request);

// The monitors as the placement fit reads them; waits for the event loop. Never call it on that thread.
std::vector<place::Screen> list_screens(desktop::App& app);

}  // namespace pellora::router
