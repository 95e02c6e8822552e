#pragma once
// The proxy's client side towards the device: TLS held to the pinned key, HTTP/1.1, a small pool of idle
// connections. Only the two units that speak HTTP include this.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "proxy/gate.hpp"

namespace pellora::proxy {

namespace net = boost::asio;
namespace http = boost::beast::http;

inline constexpr std::size_t max_idle = 6;
inline constexpr std::chrono::seconds idle_lifetime{10};
inline constexpr std::size_t relay_chunk = 64 * 1024;
inline constexpr std::uint32_t header_limit = 64 * 1024;

struct UpstreamConn {
  std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>> stream;
  boost::beast::flat_buffer buffer;

  // Closed, or holding bytes nobody asked for: either way it cannot take a request now.
  bool unusable() const;
  // Bytes of the answer have arrived and can be read without waiting.
  bool has_bytes_waiting();
};

struct PooledConn {
  std::unique_ptr<UpstreamConn> conn;
  Clock::time_point idle_since;
};

struct GateIo {
  explicit GateIo(net::any_io_executor executor);
  net::any_io_executor executor;
  std::mutex pool_lock;
  std::vector<PooledConn> pool;
  // One sign-in exchange at a time: holding the lock is having put the one value into the channel.
  net::experimental::concurrent_channel<void(boost::system::error_code)> sign_in_lock;
};

struct UpstreamFailure {
  bool key_mismatch = false;
  std::string text;
};

struct Taken {
  std::unique_ptr<UpstreamConn> conn;
  bool reused = false;
};

net::awaitable<std::variant<Taken, UpstreamFailure>> connect_upstream(Gate& gate, bool fresh);
void return_upstream(Gate& gate, std::unique_ptr<UpstreamConn> conn);
// Drops the connections idle for too long.
void prune_idle(std::vector<PooledConn>& pool);

// A device answer whose head has arrived; its body is still to be read from `conn` through `parser`.
struct Exchange {
  std::unique_ptr<UpstreamConn> conn;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
};

// Sends a request whose body is in memory, retrying once on a fresh connection when a kept one turned out
// to be unable to take it.
net::awaitable<std::variant<Exchange, UpstreamFailure>> send_buffered(Gate& gate,
                                                                       const http::request<http::string_body>& request);
// Reads the answer's head (skipping interim 1xx answers) on a connection the request was written to.
net::awaitable<boost::system::error_code> read_answer_head(UpstreamConn& conn, Exchange& exchange, bool head_request);
// Gives the connection back when its answer was read to the end and the device keeps it open.
void finish_exchange(Gate& gate, Exchange& exchange);

// Starts the automatic sign-in task, unless one is already running.
void start_auto_login(const std::shared_ptr<Gate>& gate);

std::string nothing_answered(std::string_view detail);

}  // namespace pellora::proxy
