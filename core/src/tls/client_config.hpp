#pragma once
// The TLS client configuration of every device connection. One configuration serves the whole program: it
// carries nothing of any device or session, and building one costs more than a loopback handshake's own
// work. What judges a connection is the verifier tied to that connection alone; a connection tied to none
// is refused. No session is ever resumed, so every handshake shows the certificate to its verifier.
#include "tls/pin_verifier.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace pellora::tls {

// TLS 1.3 and 1.2 with the device suites, groups and signature schemes in their order, ALPN "http/1.1" alone,
// no client certificate, no resumption, and the connection's verifier as the only judge of the server's
// certificate. Built on first use and kept until the program ends; safe to use from any thread.
boost::asio::ssl::context& pin_client_config();

// Ties a connection made with pin_client_config to the verifier that judges its server; the connection
// keeps the verifier alive. Must happen before the handshake.
void hold_to_verifier(SSL* ssl, std::shared_ptr<PinVerifier> verifier);

// The first certificate of a TLS Certificate handshake message (its 4-byte header included), as the bytes
// stand in the message; nothing when the message does not hold one.
std::optional<std::span<const std::uint8_t>> first_certificate_of(std::span<const std::uint8_t> message, bool tls13);

// Why the verifier refused the certificate of one connection, read after a failed handshake.
enum class Refusal { none, badly_encoded, key_mismatch, weak_key };
Refusal refusal_of(const SSL* ssl);

}  // namespace pellora::tls
