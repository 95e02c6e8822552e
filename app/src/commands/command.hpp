#pragma once
// The shapes every command shares: what a body is given, what it gives back, and how a call is answered.
#include <functional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "ports/windows.hpp"
#include "result/result.hpp"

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

// Who called and with what the body can reach beyond the shared state.
struct Caller {
    std::string_view command;
    std::string_view window;  // the calling window's label
    ports::Windows& windows;
    runtime::Runtime& runtime;
};

// How a call is answered: a value as compact JSON text, or a failure with its sentence.
struct Answer {
    bool ok = false;
    std::string text;

    static Answer value(JsonText value) { return Answer{true, std::move(value.compact)}; }
    static Answer failure(std::string sentence) { return Answer{false, std::move(sentence)}; }
};

// Called exactly once per call: on the calling thread for a synchronous command, on a worker of the
// runtime for a task (the desktop layer moves it to its own thread when it must).
using Reply = std::function<void(Answer)>;

}  // namespace pellora::commands
