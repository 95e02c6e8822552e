#include "commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

#include "addr/quoted.hpp"
#include "runtime/runtime.hpp"

namespace pellora::commands {
namespace {

// Answers a call once; a task dropped before its end (the runtime stopped) is answered as cancelled when its
// frame goes.
class AnswerOnce {
public:
    AnswerOnce(Reply reply, std::string if_dropped) : reply_(std::move(reply)), if_dropped_(std::move(if_dropped)) {}
    AnswerOnce(AnswerOnce&& other) noexcept
        : reply_(std::move(other.reply_)), if_dropped_(std::move(other.if_dropped_)), sent_(other.sent_) {
        other.sent_ = true;
    }
    AnswerOnce& operator=(AnswerOnce&&) = delete;
    ~AnswerOnce() {
        if (sent_) return;
        sent_ = true;
        try {
            reply_(Answer::failure(std::move(if_dropped_)));
        } catch (...) {
            // A destructor must not throw; the call has been answered as far as this side can.
        }
    }

    void send(Answer answer) {
        if (sent_) return;
        sent_ = true;
        reply_(std::move(answer));
    }

private:
    Reply reply_;
    std::string if_dropped_;
    bool sent_ = false;
};

// The answer moves on rather than being copied: a flooded neighbour scan's is 10 to 13 MiB, and its copy, into
// memory the process had given back, kept the page waiting 25 to 55 ms on a quiet PC and up to 190 ms on a busy one.
Answer answer_of(Outcome outcome) {
    return outcome ? Answer::value(std::move(*outcome)) : Answer::failure(outcome.error());
}

struct TaskCall {
    std::string command;
    std::string window;
    Arguments arguments;
};

// The answer travels in as a parameter, so that it lives in the task's frame from the start: a task dropped
// before it ever ran is answered too.
boost::asio::awaitable<void> run_as_task(const Command& command, TaskCall call, AnswerOnce answer, std::string task,
                                         state::AppState& state, ports::Windows& windows, runtime::Runtime& runtime) {
    const Context context{call.command, call.window, state, windows, runtime, command.reload_stores_first};
    try {
        Outcome outcome = co_await command.run_task(context, std::move(call.arguments));
        answer.send(answer_of(std::move(outcome)));
    } catch (const std::exception& escaped) {
        answer.send(Answer::failure(task + " panicked with message " + addr::quoted_marks_escaped(escaped.what())));
    } catch (...) { answer.send(Answer::failure(task + " panicked")); }
}

}  // namespace

std::string argument_failure(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Dispatcher::Dispatcher(state::AppState& state, ports::Windows& windows, runtime::Runtime& runtime,
                       std::span<const Command> table)
    : state_(state), windows_(windows), runtime_(runtime) {
    for (const Command& command : table) {
        if (command.name.size() <= longest_name) by_length_[command.name.size()].push_back(&command);
    }
}

const Command* Dispatcher::find(std::string_view name) const {
    if (name.size() > longest_name) return nullptr;
    for (const Command* command : by_length_[name.size()]) {
        if (command->name == name) return command;
    }
    return nullptr;
}

bool Dispatcher::dispatch(Call call) {
    const Command* command = find(call.command);
    if (!command) return false;
    Arguments arguments = read_arguments(call.arguments);
    // The text goes once it is read: an import's is the whole file the page read, and the command works on what
    // was read from it.
    std::string().swap(call.arguments);
    run(*command, std::move(arguments), std::move(call.window), std::move(call.reply));
    return true;
}

void Dispatcher::run(const Command& command, Arguments arguments, std::string window, Reply reply) {
    if (command.runs == Runs::task) {
        const std::string task = "task " + std::to_string(next_task_id_.fetch_add(1));
        AnswerOnce answer(std::move(reply), task + " was cancelled");
        boost::asio::co_spawn(runtime_.executor(),
                              run_as_task(command,
                                          TaskCall{std::string(command.name), std::move(window), std::move(arguments)},
                                          std::move(answer), task, state_, windows_, runtime_),
                              boost::asio::detached);
        return;
    }

    const Context context{command.name, window, state_, windows_, runtime_, command.reload_stores_first};
    Answer answer;
    try {
        answer = answer_of(command.run_inline(context, arguments));
    } catch (const std::exception& escaped) {
        answer = Answer::failure("command " + std::string(command.name) + " panicked with message " +
                                 addr::quoted_marks_escaped(escaped.what()));
    } catch (...) { answer = Answer::failure("command " + std::string(command.name) + " panicked"); }
    reply(std::move(answer));
}

}  // namespace pellora::commands
