#pragma once
// The windows of this process as the command bodies reach them. The windows room implements the port once at
// start; tests and benchmarks give their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "place/fit_place.hpp"
#include "said/language.hpp"
#include "result/result.hpp"

namespace pellora::ports {

// The launcher window's label: the window whose page alone may call commands.
inline constexpr std::string_view launcher_label = "main";

// A router window to open: made on the blank page, then sent to the proxy's entry address.
struct RouterWindowRequest {
    std::string label;
    std::string title;
    std::string entry_address;
    std::uint16_t proxy_port = 0;
    said::Language language = said::Language::english;
    // The saved placement fitted to the monitors: the outer frame to open at. Nothing: the default size,
    // where the system puts it.
    std::optional<place::Frame> placement;
};

class Windows {
public:
    virtual ~Windows() = default;
    // Hides the window with this label; the framework's error text when it cannot.
    virtual Result<void> hide(std::string_view label) = 0;
    // Has the window's view look again at what lies under a pointer resting on it, as a move of the mouse would.
    virtual void recheck_pointer(std::string_view /*label*/) {}
    // Waits until the window exists; the framework's error text when it cannot be made. Never called on the
    // event loop's thread.
    virtual Result<void> open_router_window(const RouterWindowRequest&) { return fail("no windows in this process"); }
    // The monitors there are now, for fitting a saved placement; none when they cannot be listed.
    virtual std::vector<place::Screen> screens() { return {}; }
    // Starts looking every 500 ms whether the session of this router window has ended; its record is
    // registered by then.
    virtual void watch_router_session(const std::string& /*window_label*/) {}
    // Asks each open window whose label is chosen to close, in the framework's order, as if the person closed
    // it; does not wait for them to go.
    virtual void ask_to_close(std::function<bool(const std::string& label)> /*chosen*/) {}
    // Ends the application with this exit code, its windows with it.
    virtual void end_application(int /*code*/) {}
};

}  // namespace pellora::ports
