#pragma once
// How one line of the command table becomes a runnable command: its arguments decoded in order by their
// readers, then the window check, then (for a line marked reload_first) the stores brought up to date from
// their files, then the body. The order is fixed here for every command, so no body can read or change
// anything before the window check, and decoding is the only work done before it.
//
//   inline_command<app_info>("app_info")
//   inline_command<open_external, Text<"url">>("open_external")
//   inline_command<book_list>("book_list", reload_first)
//   task_command<probe, Text<"address">, OptionalText<"entryId">>("probe", reload_first)
//   blocking_command<book_save, Value<"req", Save>>("book_save")
//
// Bodies:
//   Outcome body(const Caller&, state::AppState&, decoded arguments…)        synchronous
//   Outcome body(const Caller&, decoded arguments…)                           synchronous, takes no state
//   boost::asio::awaitable<Outcome> body(const Caller&, state::AppState&, …)  task
//
// A blocking command has a synchronous body that may wait on something outside the program (the system's
// credential store waits for the person to answer its unlock prompt): the whole command, its opening steps
// included, runs as a task on the runtime's blocking pool, so that no window waits for it.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/arguments.hpp"
#include "commands/command.hpp"
#include "commands/helpers.hpp"
#include "commands/reload_stores.hpp"
#include "runtime/runtime.hpp"

namespace pellora::commands {

// What the dispatcher hands a command: the call's parts, borrowed for the length of the run.
struct Context {
    std::string_view command;
    std::string_view window;
    state::AppState& state;
    ports::Windows& windows;
    runtime::Runtime& runtime;
    bool reload_stores_first = false;  // the command's line asks for it
};

enum class Runs { inline_on_caller, task };

// The mark of a line whose body must see what other processes sharing the data folder wrote since: the address
// book, the pin store and the settings are read again from their files after the window check.
struct ReloadStoresFirst {};
inline constexpr ReloadStoresFirst reload_first{};

struct Command {
    std::string_view name;
    Runs runs;
    Outcome (*run_inline)(const Context&, const Arguments& arguments);
    // A task owns its arguments: it lets go of what was read once it is decoded.
    boost::asio::awaitable<Outcome> (*run_task)(const Context&, Arguments arguments);
    bool reload_stores_first = false;
};

std::string argument_failure(std::string_view key, std::string_view command, std::string_view reason);

namespace detail {

template <class Reader>
void read_argument(std::optional<typename Reader::type>& slot, std::optional<Failure>& refused,
                   std::string_view command, const Arguments& arguments) {
    if (refused) return;
    if (!arguments.unreadable.empty()) {
        refused = fail(argument_failure(Reader::key, command, arguments.unreadable));
        return;
    }
    auto value = Reader::read(member_of(arguments.value, Reader::key), command);
    if (value) {
        slot.emplace(std::move(*value));
    } else {
        refused = fail(argument_failure(Reader::key, command, value.error()));
    }
}

// The arguments in the table's order; the first that fails ends the decoding with its frame.
template <class... Readers>
Result<std::tuple<typename Readers::type...>> decode(std::string_view command, const Arguments& arguments) {
    std::tuple<std::optional<typename Readers::type>...> slots;
    std::optional<Failure> refused;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (read_argument<Readers>(std::get<I>(slots), refused, command, arguments), ...);
    }
    (std::index_sequence_for<Readers...>{});
    if (refused) return *refused;
    return std::apply([](auto&... slot) { return std::tuple<typename Readers::type...>(std::move(*slot)...); }, slots);
}

// Every command opens the same way: its arguments decoded, then the window check, then the reload its line
// asks for. Gives the decoded arguments, or the refusal that answers the call.
template <class... Readers>
Result<std::tuple<typename Readers::type...>> admit(const Context& context, const Arguments& arguments) {
    auto decoded = decode<Readers...>(context.command, arguments);
    if (!decoded) return decoded.failure();
    if (auto checked = require_main_window(context.window); !checked) return checked.failure();
    if (context.reload_stores_first) reload_stores(context.state);
    return decoded;
}

inline Caller caller_of(const Context& context) {
    return Caller{context.command, context.window, context.windows, context.runtime};
}

template <auto Body, class... Readers>
Outcome run_inline(const Context& context, const Arguments& arguments) {
    auto admitted = admit<Readers...>(context, arguments);
    if (!admitted) return admitted.failure();
    const Caller caller = caller_of(context);
    return std::apply(
        [&](auto&... values) -> Outcome {
            if constexpr (std::is_invocable_v<decltype(Body), const Caller&, state::AppState&,
                                              typename Readers::type&&...>) {
                return Body(caller, context.state, std::move(values)...);
            } else {
                return Body(caller, std::move(values)...);
            }
        },
        *admitted);
}

template <auto Body, class... Readers>
boost::asio::awaitable<Outcome> run_task(const Context& context, Arguments arguments) {
    auto admitted = admit<Readers...>(context, arguments);
    // The arguments as read go once decoded, before the body's long work: an import's text is the whole file.
    arguments = Arguments{};
    if (!admitted) co_return admitted.failure();
    const Caller caller = caller_of(context);
    co_return co_await std::apply([&](auto&... values) { return Body(caller, context.state, std::move(values)...); },
                                  *admitted);
}

// What a blocking job gives must have a default value, hence the optional around the outcome.
template <auto Body, class... Readers>
boost::asio::awaitable<Outcome> run_blocking(const Context& context, Arguments arguments) {
    auto outcome = co_await context.runtime.blocking(
        [&]() -> std::optional<Outcome> { return run_inline<Body, Readers...>(context, arguments); });
    co_return std::move(*outcome);
}

constexpr Command reloading_first(Command command) {
    command.reload_stores_first = true;
    return command;
}
}  // namespace detail

template <auto Body, class... Readers>
constexpr Command inline_command(std::string_view name) {
    return Command{name, Runs::inline_on_caller, &detail::run_inline<Body, Readers...>, nullptr};
}
template <auto Body, class... Readers>
constexpr Command inline_command(std::string_view name, ReloadStoresFirst) {
    return detail::reloading_first(inline_command<Body, Readers...>(name));
}

template <auto Body, class... Readers>
constexpr Command task_command(std::string_view name) {
    return Command{name, Runs::task, nullptr, &detail::run_task<Body, Readers...>};
}
template <auto Body, class... Readers>
constexpr Command task_command(std::string_view name, ReloadStoresFirst) {
    return detail::reloading_first(task_command<Body, Readers...>(name));
}

template <auto Body, class... Readers>
constexpr Command blocking_command(std::string_view name) {
    return Command{name, Runs::task, nullptr, &detail::run_blocking<Body, Readers...>};
}
template <auto Body, class... Readers>
constexpr Command blocking_command(std::string_view name, ReloadStoresFirst) {
    return detail::reloading_first(blocking_command<Body, Readers...>(name));
}

}  // namespace pellora::commands
