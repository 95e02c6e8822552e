#pragma once
// Notices when a device has ended a router session while its window is still open (the person signed
// out in the device's interface, the device refused a request as signed out, or presented another key),
// brings the launcher back with "session-ended", and closes the router window, which can do nothing more.
#include <optional>
#include <string>
#include <variant>

#include "desktop/app.hpp"

namespace pellora::state {
struct AppState;
}

namespace pellora::windows {

// Who the ended session was for, as the launcher's page refills its sign-in block from it.
struct EndedSession {
    std::string why;  // "signed_out", "router" or "pin_changed"
    std::string address;
    std::string user;
    std::string label;
    std::optional<std::string> entry_id;
};

// What a look at the session table found for the watched window.
struct StillOpen {};
struct Gone {};  // no record (the window was closed), or the table is unusable: stop quietly
using SessionLook = std::variant<StillOpen, Gone, EndedSession>;

// The payload of "session-ended": why, address, user, label, entry_id, in that order.
std::string session_ended_payload(const EndedSession& ended);

// What the table holds for the window: its session still open, ended (with whom it was for), or gone (the
// window was closed, or the sessions' lock was left by a failed holder). Holds the table's lock only while it
// looks.
SessionLook look_at_session(state::AppState& state, const std::string& window_label);

// Looks at the session every 500 ms, on the event loop, until it has ended or is gone.
void watch_session(desktop::App& app, state::AppState& state, std::string window_label);

}  // namespace pellora::windows
