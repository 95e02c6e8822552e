#pragma once
// The TLS client configuration of a device connection, built fresh for every connection around its own
// verifier, so that no session is ever resumed and every handshake shows the certificate to the verifier.
#include "tls/pin_verifier.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <memory>

namespace pellora {

using TlsClientConfig = std::shared_ptr<boost::asio::ssl::context>;

// TLS 1.3 and 1.2 with the device suites, groups and signature schemes in their order, ALPN "http/1.1" alone,
// no client certificate, no resumption, and the verifier as the only judge of the server's certificate. The
// configuration keeps the verifier alive.
TlsClientConfig pin_client_config(std::shared_ptr<PinVerifier> verifier);

// Why the verifier refused the certificate of one connection, read after a failed handshake.
enum class Refusal { none, badly_encoded, key_mismatch, weak_key };
Refusal refusal_of(const SSL* ssl);

}  // namespace pellora
