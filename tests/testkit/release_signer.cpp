/*
 * Wraps an Ed25519 key pair from OpenSSL and gives its public half, its id and its signatures as
 * lower-case hex. Each way of making a signer ends in the private constructor, which refuses a
 * null key, so a failed key generation or an unreadable PEM file throws there.
 */
#include "testkit/release_signer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "testkit/testkit.hpp"

namespace testkit {

namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: the byte 0x3A becomes "3a".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace

// Takes over the key and frees it with EVP_PKEY_free once the last copy of the signer is gone;
// copies share one key.
ReleaseSigner::ReleaseSigner(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {
    if (!key) throw std::runtime_error("no Ed25519 key");
}

ReleaseSigner ReleaseSigner::generate() { return ReleaseSigner(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

ReleaseSigner ReleaseSigner::from_pem_file(const std::filesystem::path& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) throw std::runtime_error("cannot open " + path.string());
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return ReleaseSigner(key);
}

ReleaseSigner ReleaseSigner::test_build_key() { return from_pem_file(binary_dir() / "test-release" / "release.key"); }

std::string ReleaseSigner::public_hex() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    // size goes in as the room in raw and comes back as the length written.
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &size) != 1 || size != 32)
        throw std::runtime_error("no public key");
    return hex(raw, size);
}

std::string ReleaseSigner::key_id() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(raw, size, digest);
    return hex(digest, 4);
}

std::string ReleaseSigner::key_line() const { return key_id() + " " + public_hex() + "\n"; }

std::string ReleaseSigner::sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 does its own hashing, so no digest is named, and the message is signed in one call,
    // not in pieces.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    return hex(signature, size);
}

}  // namespace testkit
