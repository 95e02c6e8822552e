#pragma once
// The shapes every command shares: what a body is given, what it gives back, and how a call is answered.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "place/fit_place.hpp"
#include "said/result.hpp"

namespace pellora::runtime {
class Runtime;
}
namespace pellora::state {
struct AppState;
}

namespace pellora::commands {

// A body's answer value as compact JSON text (json::Writer makes it): an object, a list, a text, a number, a
// boolean, or null for a command that answers nothing.
struct JsonText {
    std::string compact;
    static JsonText null() { return JsonText{"null"}; }
};

// A body's result: its answer value, or one English sentence.
using Outcome = Result<JsonText>;

// A router window to open: made on the blank page, then sent to the proxy's entry address.
struct RouterWindowRequest {
    std::string label;
    std::string title;
    std::string entry_address;
    std::uint16_t proxy_port = 0;
    std::string lang;  // "id" or "en"
    // The saved placement fitted to the monitors: the outer frame to open at. Nothing: the default size,
    // where the system puts it.
    std::optional<place::Frame> placement;
};

// The windows of this process, as the command bodies need them. The desktop layer implements it.
class Windows {
public:
    virtual ~Windows() = default;
    // Hides the window with this label; the framework's error text when it cannot.
    virtual Result<void> hide(std::string_view label) = 0;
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

// Who called and with what the body can reach beyond the shared state.
struct Caller {
    std::string_view command;
    std::string_view window;  // the calling window's label
    Windows& windows;
    runtime::Runtime& runtime;
};

// How a call is answered: a value as compact JSON text, or a failure with its sentence.
struct Answer {
    bool ok = false;
    std::string text;

    static Answer value(JsonText value) { return Answer{true, std::move(value.compact)}; }
    static Answer failure(std::string sentence) { return Answer{false, std::move(sentence)}; }
    // The failure's sentence written as a JSON string, for a bridge that carries only JSON.
    std::string failure_as_json() const;
};

// Called exactly once per call: on the calling thread for a synchronous command, on a worker of the
// runtime for a task (the desktop layer moves it to its own thread when it must).
using Reply = std::function<void(Answer)>;

}  // namespace pellora::commands
