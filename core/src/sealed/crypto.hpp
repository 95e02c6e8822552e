#pragma once
// The two primitives of a sealed file: Argon2id (libargon2: 1 to 16 lanes and salts of any length) for the key,
// and ChaCha20-Poly1305 (OpenSSL EVP) for the plaintext. Keys and plaintexts live in buffers that overwrite
// their whole allocation with zeros when they go.
//
//   auto key = sealed::derive_key(password, file.kdf);     // "KDF parameters: {}" / "KDF: {}"
//   if (!key) return key.failure();
//   cred::SecretBytes buffer(std::move(decoded_ciphertext));
//   if (!sealed::aead_open(*key, nonce, aad, buffer)) return fail(words.wrong);   // buffer now only zeros
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cred/secret.hpp"
#include "result/result.hpp"
#include "sealed/sealed_file.hpp"

namespace pellora::sealed {

// A 32-byte ChaCha20-Poly1305 key; wiped when it goes or is replaced.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Key& operator=(Key&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~Key() { wipe(); }

    Key copy() const {
        Key k;
        k.bytes_ = bytes_;
        return k;
    }
    std::span<std::uint8_t, key_bytes> bytes() { return bytes_; }
    std::span<const std::uint8_t, key_bytes> bytes() const { return bytes_; }
    void wipe() { cred::wipe_bytes(bytes_.data(), bytes_.size()); }

private:
    std::array<std::uint8_t, key_bytes> bytes_{};
};

// The memory this machine can give now (MemAvailable in /proc/meminfo), in KiB; nothing when unknown.
std::optional<std::uint64_t> memory_available_kib();

// Argon2id v0x13 with the Kdf's memory, passes, lanes and decoded salt, no secret and no associated data of
// Argon2's own; the password's bytes exactly as given. The salt must decode (check_kdf or the writer made sure).
// A derivation that asks for more memory than is available answers "KDF: …" instead of being killed.
Result<Key> derive_key(std::string_view password, const Kdf& kdf);
// The same, with the available memory given (tests); nothing skips the memory check.
Result<Key> derive_key(std::string_view password, const Kdf& kdf, std::optional<std::uint64_t> available_kib);

// HMAC-SHA-256 of the message under a key drawn from `key` for `purpose` alone (itself HMAC-SHA-256 of the
// purpose under the key), so that the sealing key is never used as a MAC key directly. Nothing is learnt of the
// message from the digest without the key.
std::array<std::uint8_t, 32> keyed_digest(const Key& key, std::string_view purpose, std::string_view message);

// Encrypts the buffer in place and appends the 16-byte tag. False when the cipher refuses.
bool aead_seal(const Key& key, std::span<const std::uint8_t, nonce_bytes> nonce, std::string_view aad,
               std::vector<std::uint8_t>& buffer);
// Checks the tag (the last 16 bytes) and decrypts the rest in place; the buffer becomes the plaintext, 16 bytes
// shorter. False (and the buffer all zeros) when it holds fewer than 16 bytes or the tag does not verify.
bool aead_open(const Key& key, std::span<const std::uint8_t, nonce_bytes> nonce, std::string_view aad,
               cred::SecretBytes& buffer);

}  // namespace pellora::sealed
