#pragma once
// The roots one secure fetch trusts, read anew for that fetch: the system's bundle and folder (OpenSSL's default
// verify paths); or, when SSL_CERT_FILE or SSL_CERT_DIR is set, instead of them the certificates of the file
// SSL_CERT_FILE names and of every file in the folder SSL_CERT_DIR names, whichever is set. Nothing read for
// one fetch serves another, so a root added or removed counts from the next fetch on.
//
//   ssl::stream<tcp::socket> stream(std::move(socket), update_tls_config());
//   if (!trust_roots_read_now(stream.native_handle())) co_return fail("TLS: …");
typedef struct ssl_st SSL;

namespace pellora::update {

// Reads the roots and makes them the only ones the connection's certificate may lead to. A file or folder
// that cannot be read gives no root, and the handshake then fails on its own; false only when the roots could
// not be given to the connection at all.
bool trust_roots_read_now(SSL* ssl);

}  // namespace pellora::update
