#pragma once
// Every connection to a device: resolve and connect within 2500 ms per address, then a TLS handshake within
// 10 seconds held to a PinVerifier. The operations are coroutines of the Asio runtime that keep their own time
// limits (each connection watches them on a strand of its own), so any task may await them on any executor; the
// blocking forms serve command bodies on worker threads.
#include "connection/buffered_socket.hpp"
#include "connection/connect_failure.hpp"
#include "connection/stage_limit.hpp"
#include "pin/seen.hpp"
#include "tls/client_config.hpp"
#include "tls/pin_verifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellora::connection {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// For connections that carry bodies: the socket under TLS is read in large pieces.
using BufferedTlsStream = boost::asio::ssl::stream<BufferedSocket>;

template <typename T>
using Connected = std::variant<T, ConnectFailure>;

inline constexpr std::chrono::milliseconds tcp_connect_limit{2500};
inline constexpr std::chrono::seconds tls_handshake_limit{10};

// "fe80::1%7" with a port: the IPv6 address with that scope index, or nothing when the host is no IPv6
// address followed by "%" and a 32-bit decimal zone.
std::optional<boost::asio::ip::tcp::endpoint> split_zone(std::string_view host, std::uint16_t port);

// A TCP connection with Nagle's algorithm off. The host is bare: an IP address (IPv6 without brackets, with
// or without a zone) or a name. Fails as nothing answered or name unresolved.
boost::asio::awaitable<Connected<boost::asio::ip::tcp::socket>> dial_tcp(std::string host, std::uint16_t port);

// dial_tcp for a caller that already runs on a strand of its own and keeps its connection's time limits with
// `stage`: no strand is made, and each address's 2500 ms are a stage of `stage`. The socket answered is not
// watched yet: the caller watches it where it keeps it before waiting on it.
boost::asio::awaitable<Connected<boost::asio::ip::tcp::socket>> dial_tcp_watched(std::string host, std::uint16_t port,
                                                                                 StageLimit& stage);

// dial_tcp, then a TLS handshake on pin_client_config, the connection held to the verifier. A key other than
// the expected one fails as different key; any other handshake failure as not HTTPS. The stream is the
// caller's. Connections may share a verifier (a router session's do): each is still judged on its own.
boost::asio::awaitable<Connected<std::unique_ptr<TlsStream>>> connect_tls(std::string host, std::uint16_t port,
                                                                          std::shared_ptr<tls::PinVerifier> verifier);

// connect_tls for a connection that carries bodies.
boost::asio::awaitable<Connected<std::unique_ptr<BufferedTlsStream>>> connect_tls_buffered(
    std::string host, std::uint16_t port, std::shared_ptr<tls::PinVerifier> verifier);

// Connects expecting no key, closes at once, and answers what the device presented.
boost::asio::awaitable<Connected<pin::Seen>> take_seen(std::string host, std::uint16_t port);

// take_seen for a caller that is not on the runtime: runs it on a private io_context of its own.
Connected<pin::Seen> take_seen_blocking(const std::string& host, std::uint16_t port);

}  // namespace pellora::connection
