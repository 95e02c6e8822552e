/*
 * Creates key pairs and self-signed X.509 certificates with OpenSSL and gives out their DER bytes.
 * An Identity is made with a new key, over a key handed in, or from an older Identity whose key it
 * goes on sharing; all three ways build the certificate in self_signed. Key and certificate are
 * held by shared pointers, so an old Identity stays usable beside its successor.
 */
#include "identity.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace devsim {

namespace {

Pkey generate_key(KeyType type) {
    EVP_PKEY* key = nullptr;
    switch (type) {
        case KeyType::p256: key = EVP_EC_gen("P-256"); break;
        case KeyType::p384: key = EVP_EC_gen("P-384"); break;
        case KeyType::ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
        case KeyType::rsa2048: key = EVP_RSA_gen(2048); break;
        case KeyType::rsa1024: key = EVP_RSA_gen(1024); break;
    }
    // Each generator returns null on failure, and a value outside the enum leaves the null set
    // above, so one test covers both.
    if (!key) throw std::runtime_error("devsim: key generation failed");
    return Pkey(key);
}

// Ed25519 signs without a separate digest; the others sign with SHA-256.
const EVP_MD* digest_for(KeyType type) { return type == KeyType::ed25519 ? nullptr : EVP_sha256(); }

Certificate self_signed(EVP_PKEY* key, KeyType type, bool expired) {
    Certificate cert(X509_new());
    if (!cert) throw std::runtime_error("devsim: X509_new failed");
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);

    // A random positive serial, so that a renewed certificate over the same key has other bytes.
    unsigned char serial_bytes[16];
    RAND_bytes(serial_bytes, sizeof serial_bytes);
    // With the top bit clear the serial fits in 16 DER bytes; a first byte of 0xff becomes 0x7f
    // and needs no zero byte in front.
    serial_bytes[0] &= 0x7f;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);

    const long day = 24L * 60 * 60;
    // Offsets are seconds from now. An expired certificate ran from 30 days ago until yesterday; a
    // valid one starts a day early, which tolerates a client whose clock is somewhat behind.
    if (expired) {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30 * day);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -1 * day);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -1 * day);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650 * day);
    }
    // This points into the certificate, so the entries added below go straight into its subject,
    // and it must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvra"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kelvra-router"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    // Signing comes last because the signature covers every field set above. Success returns the
    // signature's size, hence the test for <= 0.
    if (X509_sign(cert.get(), key, digest_for(type)) <= 0) throw std::runtime_error("devsim: X509_sign failed");
    return cert;
}

// `encode` gets a pointer to null, which makes OpenSSL's i2d functions allocate the buffer
// themselves; it is copied and then released with OPENSSL_free. A failed encoding gives an empty
// vector.
template <typename F>
std::vector<std::uint8_t> der_of(F encode) {
    unsigned char* out = nullptr;
    int len = encode(&out);
    if (len <= 0) return {};
    std::vector<std::uint8_t> bytes(out, out + len);
    OPENSSL_free(out);
    return bytes;
}

}  // namespace

std::optional<KeyType> key_type_named(const std::string& name) {
    // Compares against name_of, so the spellings stand in one place; a new key type must also join
    // this list to be found by name.
    for (KeyType t : {KeyType::p256, KeyType::p384, KeyType::ed25519, KeyType::rsa2048, KeyType::rsa1024})
        if (name_of(t) == name) return t;
    return std::nullopt;
}

std::string name_of(KeyType type) {
    switch (type) {
        case KeyType::p256: return "p256";
        case KeyType::p384: return "p384";
        case KeyType::ed25519: return "ed25519";
        case KeyType::rsa2048: return "rsa2048";
        case KeyType::rsa1024: return "rsa1024";
    }
    return "?";
}

std::vector<std::uint8_t> Identity::certificate_der() const {
    return der_of([&](unsigned char** out) { return i2d_X509(certificate.get(), out); });
}

std::vector<std::uint8_t> Identity::spki_der() const {
    // Taken from the certificate, yet it depends on the key alone, so renewing the certificate
    // leaves these bytes the same.
    return der_of([&](unsigned char** out) { return i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), out); });
}

std::shared_ptr<EVP_PKEY> new_key(KeyType type) {
    return std::shared_ptr<EVP_PKEY>(generate_key(type).release(), PkeyFree{});
}

std::optional<KeyType> key_type_of(const EVP_PKEY* key) {
    if (!key) return std::nullopt;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_ED25519: return KeyType::ed25519;
        case EVP_PKEY_RSA:
            // RSA keys of other sizes have no KeyType and give nothing, as do other curves below.
            if (EVP_PKEY_get_bits(key) == 2048) return KeyType::rsa2048;
            if (EVP_PKEY_get_bits(key) == 1024) return KeyType::rsa1024;
            return std::nullopt;
        case EVP_PKEY_EC: {
            char group[64] = {};
            std::size_t length = 0;
            if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return std::nullopt;
            const std::string name(group, length);
            // The same curve may be reported under its OpenSSL name or its NIST name, so both are
            // accepted.
            if (name == "prime256v1" || name == "P-256") return KeyType::p256;
            if (name == "secp384r1" || name == "P-384") return KeyType::p384;
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

Identity make_identity(KeyType type, bool expired) {
    Pkey key = generate_key(type);
    Certificate cert = self_signed(key.get(), type, expired);
    return Identity{type, std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree{}),
                    std::shared_ptr<X509>(cert.release(), X509Free{})};
}

Identity identity_over(std::shared_ptr<EVP_PKEY> key, bool expired) {
    const auto type = key_type_of(key.get());
    // Also reached for a null key, for which key_type_of gives nothing.
    if (!type) throw std::runtime_error("devsim: a key of an unknown type");
    // Must come before the move below, which empties `key`.
    Certificate cert = self_signed(key.get(), *type, expired);
    return Identity{*type, std::move(key), std::shared_ptr<X509>(cert.release(), X509Free{})};
}

Identity renew_certificate(const Identity& old, bool expired) {
    Certificate cert = self_signed(old.key.get(), old.type, expired);
    return Identity{old.type, old.key, std::shared_ptr<X509>(cert.release(), X509Free{})};
}

}  // namespace devsim
