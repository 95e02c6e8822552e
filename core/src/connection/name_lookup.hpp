#pragma once
// A host name looked up in a way that the connection's time limit and a stop can give up: the system's resolver
// runs on a thread of its own that nothing waits for, and its answer comes back through a descriptor the
// connection waits on under its StageLimit. A resolver that never answers holds that thread alone, never the
// connection, the event loop or the end of the process.
//
//   auto found = co_await look_up(host, port, stage);   // on the connection's strand
//   if (auto* failure = std::get_if<std::string>(&found)) …   // the resolver's words, or that it was given up
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "connection/stage_limit.hpp"

namespace pellora::connection {

// The detail of a look-up that a time limit or a stop ended before the resolver answered.
inline constexpr std::string_view lookup_given_up = "the look-up was given up";

// The addresses of the name, in the resolver's order, or why there are none. Waits no longer than the stage's
// deadline (the whole exchange's limit, or a stop), which may be none.
boost::asio::awaitable<std::variant<std::vector<boost::asio::ip::tcp::endpoint>, std::string>> look_up(
    std::string host, std::uint16_t port, StageLimit& stage);

}  // namespace pellora::connection
