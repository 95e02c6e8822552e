#pragma once
// Where a router window reopens: the place the person last left a window for the same device, fitted to
// the monitors that exist now, so that a window saved on a monitor since unplugged never opens out of
// reach.
#include <cstdint>
#include <optional>
#include <vector>

namespace pellora::place {

// A saved outer frame, logical pixels.
struct Frame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool operator==(const Frame&) const = default;
};

// A monitor's whole area (not its work area) in physical pixels, with its scale factor.
struct Screen {
    double x = 0, y = 0, width = 0, height = 0;
    double scale = 1;
};

// The frame to open at, or nothing when the saved one shows too little of its title strip on every
// monitor (or has no size, or there is no monitor): the window then gets its default size and the
// system's choice of position.
std::optional<Frame> fit_place(const Frame& saved, const std::vector<Screen>& screens);

}  // namespace pellora::place
