#pragma once
// The device's TLS identity: a key of a chosen type and a certificate it signed for itself. Nothing about the
// certificate matters to the launcher except its public key, so it is made afresh at every start, over the key
// the device keeps or a new one.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

enum class KeyType { p256, p384, ed25519, rsa2048, rsa1024 };

std::optional<KeyType> key_type_named(const std::string& name);
std::string name_of(KeyType type);

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

struct Identity {
    KeyType type = KeyType::p256;
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;

    std::vector<std::uint8_t> certificate_der() const;
    std::vector<std::uint8_t> spki_der() const;
};

// A new key of the type.
std::shared_ptr<EVP_PKEY> new_key(KeyType type);

// The type of a key, when it is one a device may have.
std::optional<KeyType> key_type_of(const EVP_PKEY* key);

// A new key of the type and a certificate over it. `expired` makes a certificate whose validity ended
// yesterday, for showing that the launcher judges keys, not dates.
Identity make_identity(KeyType type, bool expired);

// A certificate over a key the device kept (of a type key_type_of knows).
Identity identity_over(std::shared_ptr<EVP_PKEY> key, bool expired);

// A new certificate over the same key (a device that renewed its certificate but kept its key).
Identity renew_certificate(const Identity& old, bool expired);

}  // namespace devsim
