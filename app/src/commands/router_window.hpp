#pragma once
// Opening the window of a router session that has signed in: its label taken from the process's counter, the
// window made on the blank page and only then sent to the proxy's one-time entry address, the session's
// record registered under the label, and the answer the page turns into its status sentence.
#include <string>

#include "commands/command.hpp"
#include "ports/router_session.hpp"
#include "result/result.hpp"

namespace pellora::state {
struct AppState;
}

namespace pellora::commands {

struct OpenedWindow {
    std::string label;   // "router-" and the number
    std::string answer;  // the Opened record, compact JSON
};

// "{label} - {authority} - Kelvra Pellora"
std::string router_window_title(std::string_view label, std::string_view authority);

// Blocks until the window exists; opens it at the device's saved placement when one fits the monitors, and
// starts watching the session once its record is registered. On any failure the record goes, and with it the proxy.
Result<OpenedWindow> open_router_window(ports::Windows& windows, state::AppState& state, ports::RouterSession record);

}  // namespace pellora::commands
