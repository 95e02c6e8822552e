#pragma once
// The session's connections to the device: TLS held to the pinned key, and a small pool of idle ones kept
// for the window's next requests.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "connection/device_connection.hpp"
#include "proxy/brief_spin.hpp"
#include "proxy/gate.hpp"

namespace pellora::proxy {

namespace net = boost::asio;

inline constexpr std::size_t max_idle = 6;
inline constexpr std::chrono::seconds idle_lifetime{10};
inline constexpr std::size_t relay_chunk = 64 * 1024;
inline constexpr std::uint32_t header_limit = 64 * 1024;

struct UpstreamConn {
    std::unique_ptr<connection::BufferedTlsStream> stream;
    boost::beast::flat_buffer buffer;
    // How soon the device's answers come on this connection: the head after a request, the rest after a piece.
    BriefSpin answer_due;
    BriefSpin rest_due;

    // Closed, or holding bytes nobody asked for: either way it cannot take a request now.
    bool unusable() const;
    // Bytes of the answer have arrived and can be read without waiting.
    bool has_bytes_waiting();
};

struct PooledConn {
    std::unique_ptr<UpstreamConn> conn;
    Clock::time_point idle_since;
};

// The network side of a gate: the runtime it runs on, its idle connections and its sign-in lock.
struct GateIo {
    explicit GateIo(net::any_io_executor executor);
    net::any_io_executor executor;
    std::mutex pool_lock;
    std::vector<PooledConn> pool;
    // One sign-in exchange at a time: holding the lock is having put the one value into the channel.
    net::experimental::concurrent_channel<void(boost::system::error_code)> sign_in_lock;
    // How the automatic sign-in waits between two tries to reach the device: a timer of the runtime, which a
    // test may replace to see the waits without spending them.
    std::function<net::awaitable<void>(std::chrono::milliseconds)> pause;
};

struct UpstreamFailure {
    bool key_mismatch = false;
    std::string text;
};

struct Taken {
    std::unique_ptr<UpstreamConn> conn;
    bool reused = false;
};

// Dials the device and completes a TLS handshake held to the session's pinned key.
net::awaitable<std::variant<std::unique_ptr<UpstreamConn>, UpstreamFailure>> dial_device(const Gate& gate);
// A kept connection that can take a request at once, unless `fresh`; otherwise a new one.
net::awaitable<std::variant<Taken, UpstreamFailure>> connect_upstream(Gate& gate, bool fresh);
// Keeps the connection for a later request, or drops (closes) it when the pool is full or it is closed.
void return_upstream(Gate& gate, std::unique_ptr<UpstreamConn> conn);
// Drops the connections idle for too long.
void prune_idle(std::vector<PooledConn>& pool);

}  // namespace pellora::proxy
