#pragma once
// The desktop side of a router window: what its web view may load, where it opens, and where it is.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "place/fit_place.hpp"
#include "settings/settings.hpp"

namespace pellora::windows {

// The navigation rule a router window is created with, bound to its session's proxy port: the proxy and
// the blank page load; other web addresses go to the system browser; nothing else goes anywhere.
std::function<bool(const std::string& uri, bool new_window)> router_navigation_rule(std::uint16_t proxy_port);

// The monitors there are now, as the placement fit reads them.
std::vector<place::Screen> screens_of(const desktop::App& app);

// Makes the window's outer size the saved one: the saved size is an outer size, the window was created
// with it as its inner size.
void correct_outer_size(desktop::Window& window, std::uint32_t width, std::uint32_t height);

// The window's outer frame in logical pixels, or nothing while it is minimized or maximized (the place to
// remember is the one from before).
std::optional<settings::Place> current_place(const desktop::Window& window);

}  // namespace pellora::windows
