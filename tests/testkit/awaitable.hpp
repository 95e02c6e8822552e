#pragma once
// Running one awaitable operation to its end on a context of the test's, for tests of code written as
// coroutines. Only tests that link Asio include this.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace testkit {

// Runs the context until the operation and everything it started have ended, and gives the result. The
// context may be one that outlives the call, when what the operation gives back is tied to it.
template <typename T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
    io.restart();
    std::optional<T> result;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); },
        boost::asio::detached);
    io.run();
    return std::move(*result);
}

}  // namespace testkit
