#pragma once
// A router window on the desktop framework, made from a thread other than the event loop's.
#include "commands/command.hpp"
#include "said/result.hpp"

namespace desktop {
class App;
}

namespace pellora::router {

// Creates the window on the blank page, then sends it to the entry address; waits for the event loop to do
// it. Never call it on the event loop's thread.
Result<void> create_router_window(desktop::App& app, const commands::RouterWindowRequest& request);

// Whether the window may go to the address: the blank page, and the session's own proxy. Everything else
// stays out of the window.
bool router_window_may_load(std::uint16_t proxy_port, std::string_view uri);

}  // namespace pellora::router
