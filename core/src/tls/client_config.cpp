#include "tls/client_config.hpp"

#include <openssl/x509.h>

#include <cstdint>
#include <vector>

namespace pellora::tls {

namespace {

const char* tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
const char* tls12_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
const char* groups = "X25519:P-256:P-384";
const unsigned char alpn_http11[] = "\x08http/1.1";
constexpr int smallest_rsa_bits = 2048;

// The connection's own reference to its verifier, dropped with the connection.
int verifier_index() {
    static const int index =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::shared_ptr<PinVerifier>*>(held);
        });
    return index;
}

// The verifier's refusal, marked on the connection it refused, so that two connections sharing one
// verifier are never told apart by anything but their own mark.
int refusal_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The end-entity certificate exactly as the server sent it, taken from its Certificate message. OpenSSL hands
// the verifier a certificate it parsed and would encode again in its own form, which is not what the server
// sent when the server's encoding was not DER: the key is judged and recorded over the bytes received.
int received_index() {
    static const int index =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::vector<std::uint8_t>*>(held);
        });
    return index;
}

void note_received_certificate(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                               void*) {
    if (write_p || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
    const std::span<const std::uint8_t> message(static_cast<const std::uint8_t*>(buf), len);
    if (message[0] != SSL3_MT_CERTIFICATE) return;
    auto* held = static_cast<std::vector<std::uint8_t>*>(SSL_get_ex_data(ssl, received_index()));
    if (!held) {
        held = new std::vector<std::uint8_t>;
        SSL_set_ex_data(ssl, received_index(), held);
    }
    held->clear();
    if (auto first = first_certificate_of(message, version == TLS1_3_VERSION))
        held->assign(first->begin(), first->end());
}

int refuse(X509_STORE_CTX* store, SSL* ssl, Refusal why, int error) {
    if (ssl) SSL_set_ex_data(ssl, refusal_index(), reinterpret_cast<void*>(static_cast<std::intptr_t>(why)));
    X509_STORE_CTX_set_error(store, error);
    return 0;
}

bool weak_rsa(X509* certificate) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (!key) return false;
    int type = EVP_PKEY_get_base_id(key);
    return (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) && EVP_PKEY_get_bits(key) < smallest_rsa_bits;
}

// Replaces OpenSSL's chain check: the connection's verifier alone judges the server, and a connection
// without one is refused. With the chain check gone the security level no longer refuses small keys, so the
// RSA rule is enforced here.
int check_certificate(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* held = ssl ? static_cast<std::shared_ptr<PinVerifier>*>(SSL_get_ex_data(ssl, verifier_index())) : nullptr;
    if (!held || !*held) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    PinVerifier* verifier = held->get();
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    const auto* received = static_cast<std::vector<std::uint8_t>*>(SSL_get_ex_data(ssl, received_index()));
    if (!leaf || !received || received->empty())
        return refuse(store, ssl, Refusal::badly_encoded, X509_V_ERR_UNSPECIFIED);
    switch (verifier->check_server_certificate(*received)) {
        case PinVerifier::Check::badly_encoded:
            return refuse(store, ssl, Refusal::badly_encoded, X509_V_ERR_UNSPECIFIED);
        case PinVerifier::Check::key_mismatch:
            return refuse(store, ssl, Refusal::key_mismatch, X509_V_ERR_CERT_REJECTED);
        case PinVerifier::Check::accepted: break;
    }
    if (weak_rsa(leaf)) return refuse(store, ssl, Refusal::weak_key, X509_V_ERR_EE_KEY_TOO_SMALL);
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

std::string signature_scheme_list() {
    std::string list;
    for (const auto& scheme : offered_signature_schemes()) {
        if (!list.empty()) list += ":";
        list += scheme.name;
    }
    return list;
}

SSL_CTX* build_client_config() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, tls13_suites);
    SSL_CTX_set_cipher_list(ctx, tls12_suites);
    SSL_CTX_set1_groups_list(ctx, groups);
    const std::string schemes = signature_scheme_list();
    SSL_CTX_set1_sigalgs_list(ctx, schemes.c_str());
    SSL_CTX_set_alpn_protos(ctx, alpn_http11, sizeof alpn_http11 - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // With VERIFY_NONE OpenSSL ignores a refusing callback; PEER makes the refusal end the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, check_certificate, nullptr);
    SSL_CTX_set_msg_callback(ctx, note_received_certificate);
    return ctx;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> first_certificate_of(std::span<const std::uint8_t> message, bool tls13) {
    // Handshake header: type, then a 3-byte length that must cover the rest exactly.
    const auto length24 = [&](std::size_t at) {
        return std::size_t{message[at]} << 16 | std::size_t{message[at + 1]} << 8 | std::size_t{message[at + 2]};
    };
    if (message.size() < 4 || length24(1) != message.size() - 4) return std::nullopt;
    std::size_t at = 4;
    if (tls13) {
        // The certificate request context, empty from a server.
        if (at + 1 > message.size()) return std::nullopt;
        at += 1 + std::size_t{message[at]};
    }
    if (at + 3 > message.size()) return std::nullopt;
    const std::size_t list = length24(at);
    at += 3;
    if (list != message.size() - at || list < 3) return std::nullopt;
    const std::size_t first = length24(at);
    at += 3;
    if (first == 0 || first > message.size() - at) return std::nullopt;
    return message.subspan(at, first);
}

boost::asio::ssl::context& pin_client_config() {
    // Never freed: connections may be made until the program ends. Nothing changes it once built, so
    // connections on any thread may be made from it at once.
    static boost::asio::ssl::context* const config = new boost::asio::ssl::context(build_client_config());
    return *config;
}

void hold_to_verifier(SSL* ssl, std::shared_ptr<PinVerifier> verifier) {
    delete static_cast<std::shared_ptr<PinVerifier>*>(SSL_get_ex_data(ssl, verifier_index()));
    SSL_set_ex_data(ssl, verifier_index(), new std::shared_ptr<PinVerifier>(std::move(verifier)));
}

Refusal refusal_of(const SSL* ssl) {
    void* mark = SSL_get_ex_data(ssl, refusal_index());
    return static_cast<Refusal>(reinterpret_cast<std::intptr_t>(mark));
}

}  // namespace pellora::tls
