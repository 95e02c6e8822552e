/*
 * Turns each monitor into logical pixels, scores it by how much of the saved window's title strip
 * it shows, and fits the frame into the winner. Screen values are saturated to 32-bit ranges first
 * and then computed in 64 bits, so adding a size to a position cannot overflow. The size is
 * settled before the position, because the room left for moving depends on it.
 */
#include "place/fit_place.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellora::place {

namespace {

constexpr std::int64_t title_strip_height = 32;
constexpr std::int64_t least_visible_width = 120;
constexpr std::uint32_t min_width = 720;
constexpr std::uint32_t min_height = 480;

struct Rect {
    std::int64_t x, y, w, h;
};

// NaN is caught first: it would pass through the clamp, and casting it to an integer is undefined.
// Infinities end at the limits.
std::int64_t saturate_position(double value) {
    if (std::isnan(value)) return 0;
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int64_t>(std::clamp(value, low, high));
}

std::int64_t saturate_size(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    constexpr double high = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::int64_t>(std::min(value, high));
}

Rect logical(const Screen& screen) {
    // A zero, negative or NaN scale fails the comparison and counts as 1.
    const double scale = screen.scale > 0 ? screen.scale : 1;
    return {saturate_position(screen.x / scale), saturate_position(screen.y / scale),
            saturate_size(screen.width / scale), saturate_size(screen.height / scale)};
}

// How much of the window's title strip the monitor shows: the width of the horizontal overlap, counted
// only when the strip also reaches into the monitor vertically.
std::int64_t strip_overlap(const Frame& frame, const Rect& monitor) {
    const std::int64_t top = std::max<std::int64_t>(frame.y, monitor.y);
    const std::int64_t bottom = std::min<std::int64_t>(frame.y + title_strip_height, monitor.y + monitor.h);
    if (bottom - top <= 0) return 0;
    const std::int64_t left = std::max<std::int64_t>(frame.x, monitor.x);
    // Without the widening, the sum would be taken in unsigned 32 bits: x = -100 with w = 50 would
    // give 4294967246, not -50.
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{frame.x} + frame.w, monitor.x + monitor.w);
    return std::max<std::int64_t>(0, right - left);
}

}  // namespace

std::optional<Frame> fit_place(const Frame& saved, const std::vector<Screen>& screens) {
    if (saved.w == 0 || saved.h == 0 || screens.empty()) return std::nullopt;
    std::optional<Rect> chosen;
    // Below any overlap, so the first monitor is taken even at 0 and `chosen` is set once the loop
    // ends.
    std::int64_t best = -1;
    for (const Screen& screen : screens) {
        const Rect monitor = logical(screen);
        const std::int64_t overlap = strip_overlap(saved, monitor);
        // A later monitor showing as much wins: the system lists them in its own order of preference.
        if (overlap >= best) {
            best = overlap;
            chosen = monitor;
        }
    }
    // A window narrower than 120 must show its whole width. As w is at least 1, an overlap of 0
    // ends here.
    if (best < std::min<std::int64_t>(saved.w, least_visible_width)) return std::nullopt;
    const Rect& m = *chosen;
    // The monitor's size is applied last and beats the minimum: 500 grows to 720, but a monitor
    // 600 wide gives 600. This also keeps the upper bounds below from falling under the lower
    // ones, which std::clamp requires.
    const std::int64_t width = std::min<std::int64_t>(std::max<std::int64_t>(saved.w, min_width), m.w);
    const std::int64_t height = std::min<std::int64_t>(std::max<std::int64_t>(saved.h, min_height), m.h);
    const std::int64_t x = std::clamp<std::int64_t>(saved.x, m.x, m.x + m.w - width);
    const std::int64_t y = std::clamp<std::int64_t>(saved.y, m.y, m.y + m.h - height);
    return Frame{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::uint32_t>(width),
                 static_cast<std::uint32_t>(height)};
}

}  // namespace pellora::place
