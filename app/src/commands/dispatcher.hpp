#pragma once
// The one handler of every command call from the page: finds the command by its exact name, and runs it on
// the calling thread or as a task of the runtime. Every call it accepts is answered exactly once, also when a
// body throws (the answer then says so) or a task is dropped because the runtime stops.
#include <array>
#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "commands/entry.hpp"
#include "commands/table.hpp"

namespace pellora::commands {

struct Call {
    std::string command;
    std::string arguments;  // the argument object as JSON text
    std::string window;     // the calling window's label
    Reply reply;
};

class Dispatcher {
public:
    Dispatcher(state::AppState& state, ports::Windows& windows, runtime::Runtime& runtime,
               std::span<const Command> table = command_table());

    // True when the name is a command: the call is then answered by the body or its task. False for any other
    // name: the call is released unanswered, and the framework answers "Command {} not found".
    bool dispatch(Call call);

    const Command* find(std::string_view name) const;

private:
    // Runs the command on this thread, or starts its task; either way the reply is called exactly once.
    void run(const Command& command, Arguments arguments, std::string window, Reply reply);

    state::AppState& state_;
    ports::Windows& windows_;
    runtime::Runtime& runtime_;
    // Commands grouped by the length of their name: matching is one index and a few whole-name compares.
    static constexpr std::size_t longest_name = 19;
    std::array<std::vector<const Command*>, longest_name + 1> by_length_;
    std::atomic<std::uint64_t> next_task_id_{1};
};

}  // namespace pellora::commands
