/*
 * Decides what a router window may load, and converts window geometry between the framework's
 * pixels and those of the placement fit and the saved settings. Monitor figures are multiplied by
 * the scale, while a window's outer position and size are divided by it. A scale that is not above
 * zero counts as 1, which also keeps the divisions defined.
 */
#include "windows/router_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "browser/open_link.hpp"
#include "navpolicy/router_navigation.hpp"

namespace pellora::windows {

namespace {

// Casting a double outside the integer's range is undefined, so it is clamped first: 3e9 gives
// 2147483647, and -12.7 gives -12. NaN would pass through the clamp, so it is caught before.
std::int32_t saturated_position(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<std::int32_t>(std::clamp<double>(std::trunc(value), std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
}

// A negative size becomes 0 rather than reaching the unsigned cast.
std::uint32_t saturated_size(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<double>(std::trunc(value), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The port is copied into the rule, which outlives this call.
std::function<bool(const std::string&, bool)> router_navigation_rule(std::uint16_t proxy_port) {
    return [proxy_port](const std::string& uri, bool new_window) {
        const navpolicy::Verdict verdict =
            new_window ? navpolicy::on_new_window(proxy_port, uri) : navpolicy::on_navigation(proxy_port, uri);
        if (verdict == navpolicy::Verdict::open_externally) {
            // The system browser opens it or not; the window stays where it was either way.
            (void)browser::open_link_externally(uri);
            return false;
        }
        return verdict == navpolicy::Verdict::allow;
    };
}

std::vector<place::Screen> screens_of(const desktop::App& app) {
    std::vector<place::Screen> screens;
    for (const desktop::Monitor& monitor : app.monitors()) {
        // The framework lists monitors in logical pixels; the fit divides by the scale itself.
        const double scale = monitor.scale > 0 ? monitor.scale : 1;
        // At scale 1.5, a 1280 x 720 monitor at x 1280 becomes 1920 x 1080 at x 1920.
        screens.push_back({monitor.position.x * scale, monitor.position.y * scale, monitor.size.width * scale,
                           monitor.size.height * scale, scale});
    }
    return screens;
}

void correct_outer_size(desktop::Window& window, std::uint32_t width, std::uint32_t height) {
    const double scale = window.scale_factor() > 0 ? window.scale_factor() : 1;
    const desktop::Size outer = window.outer_size();
    const desktop::Size inner = window.inner_size();
    const double outer_width = outer.width / scale;
    const double outer_height = outer.height / scale;
    // Less than one pixel off counts as equal, so rounding from the scale causes no resize.
    if (std::abs(outer_width - width) < 1 && std::abs(outer_height - height) < 1) return;
    // Takes the frame off the saved size: at scale 1, saved 1280 with inner 1280 and outer 1300
    // gives 1260.
    const int new_width = static_cast<int>(inner.width + width - outer_width);
    const int new_height = static_cast<int>(inner.height + height - outer_height);
    // A saved size no larger than the frame leaves nothing for the page, so the window keeps its
    // size.
    if (new_width > 0 && new_height > 0) window.set_inner_size({new_width, new_height});
}

std::optional<settings::Place> current_place(const desktop::Window& window) {
    if (window.is_minimized() || window.is_maximized()) return std::nullopt;
    const double scale = window.scale_factor() > 0 ? window.scale_factor() : 1;
    const desktop::Point position = window.outer_position();
    const desktop::Size size = window.outer_size();
    return settings::Place{saturated_position(position.x / scale), saturated_position(position.y / scale),
                           saturated_size(size.width / scale), saturated_size(size.height / scale)};
}

}  // namespace pellora::windows
