/*
 * Derives a key from a password with Argon2id, and encrypts, decrypts and authenticates buffers
 * under such a key. Sealing and opening share one set-up step that leaves a cipher context holding
 * key, nonce and associated data, so both sides feed these in the same order. Encryption and
 * decryption work in place, with the tag kept behind the text in the same buffer. Failures come
 * back as a Result or as false, and a failed open zeroes its buffer first. The functions keep no
 * state between calls.
 */
#include "sealed/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <fstream>
#include <memory>

#include "text/hex.hpp"

namespace pellora::sealed {
namespace {

// Lets the unique_ptr release the context on each early return below. EVP_CIPHER_CTX_free also
// clears the key schedule held in it.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// libargon2's codes that say the parameters themselves were refused, as opposed to the work failing.
bool refuses_parameters(int code) {
    // The codes are negative, so each range runs downwards from its first name: -1 to -21, then
    // -25 to -30. The gap holds the allocation failure (-22), which is a failure of the work and
    // not of the parameters.
    return (code <= ARGON2_OUTPUT_PTR_NULL && code >= ARGON2_AD_PTR_MISMATCH) ||
           (code <= ARGON2_INCORRECT_PARAMETER && code >= ARGON2_MISSING_ARGS);
}

// Returns a context ready for the text, with the associated data already taken in, or null when a
// step is refused.
CipherContext start_cipher(const Key& key, std::span<const std::uint8_t, nonce_bytes> nonce, std::string_view aad,
                           bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    const int enc = encrypt ? 1 : 0;
    // Chooses the cipher without key or nonce, because the nonce length has to be set between this
    // and the call that supplies them.
    if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1) return nullptr;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_bytes), nullptr) != 1)
        return nullptr;
    // A null cipher here keeps the one chosen above.
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data(), enc) != 1) return nullptr;
    int len = 0;
    // The null output pointer is what marks these bytes as associated data: they are authenticated
    // but not encrypted.
    if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

// Reads a line such as "MemAvailable:    8123456 kB". Where the file cannot be opened, the loop
// does not run and the answer is nothing.
std::optional<std::uint64_t> memory_available_kib() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        constexpr std::string_view name = "MemAvailable:";
        if (!line.starts_with(name)) continue;
        std::string_view rest(line);
        rest.remove_prefix(name.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::uint64_t kib = 0;
        // from_chars does not skip leading blanks, hence the loop above, and it stops by itself at
        // the blank before "kB". A number too large for 64 bits is an error and counts as unknown.
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
        if (error != std::errc()) return std::nullopt;
        return kib;
    }
    return std::nullopt;
}

Result<Key> derive_key(std::string_view password, const Kdf& kdf) {
    return derive_key(password, kdf, memory_available_kib());
}

Result<Key> derive_key(std::string_view password, const Kdf& kdf, std::optional<std::uint64_t> available_kib) {
    // Asking for exactly the available amount passes. The check comes before the salt is decoded
    // and before libargon2 allocates.
    if (available_kib && kdf.m_kib > *available_kib)
        return fail("KDF: this machine has " + std::to_string(*available_kib) + " KiB of memory available and the " +
                    "key derivation asks for " + std::to_string(kdf.m_kib) + " KiB");
    auto salt = text::hex_decode(kdf.salt);
    // Borrows libargon2's own wording, so an undecodable salt reads like the other parameter
    // refusals.
    if (!salt) return fail("KDF parameters: " + std::string(argon2_error_message(ARGON2_SALT_PTR_MISMATCH)));
    Key key;
    const int code = argon2id_hash_raw(kdf.t, kdf.m_kib, kdf.p, password.data(), password.size(), salt->data(),
                                       salt->size(), key.bytes().data(), key.bytes().size());
    if (code == ARGON2_OK) return key;
    key.wipe();
    std::string said = argon2_error_message(code);
    return fail((refuses_parameters(code) ? "KDF parameters: " : "KDF: ") + said);
}

// A nonce must not be used twice with the same key. After false the buffer may be partly
// encrypted, so the caller must discard it.
bool aead_seal(const Key& key, std::span<const std::uint8_t, nonce_bytes> nonce, std::string_view aad,
               std::vector<std::uint8_t>& buffer) {
    auto ctx = start_cipher(key, nonce, aad, true);
    if (!ctx) return false;
    int len = 0;
    if (!buffer.empty() &&
        EVP_EncryptUpdate(ctx.get(), buffer.data(), &len, buffer.data(), static_cast<int>(buffer.size())) != 1)
        return false;
    if (EVP_EncryptFinal_ex(ctx.get(), buffer.data() + buffer.size(), &len) != 1) return false;
    std::array<std::uint8_t, tag_bytes> tag{};
    // The tag exists only once the Final call has succeeded.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_bytes), tag.data()) != 1)
        return false;
    buffer.insert(buffer.end(), tag.begin(), tag.end());
    return true;
}

bool aead_open(const Key& key, std::span<const std::uint8_t, nonce_bytes> nonce, std::string_view aad,
               cred::SecretBytes& buffer) {
    auto& bytes = buffer.bytes();
    // Each refusal zeroes the whole buffer, as it may already hold decrypted bytes that were not
    // authenticated.
    auto refuse = [&] {
        cred::wipe_bytes(bytes.data(), bytes.size());
        return false;
    };
    if (bytes.size() < tag_bytes) return refuse();
    // A 5-byte text arrives as 21 bytes: text_size is 5 and the tag starts at offset 5.
    const std::size_t text_size = bytes.size() - tag_bytes;
    auto ctx = start_cipher(key, nonce, aad, false);
    if (!ctx) return refuse();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_bytes), bytes.data() + text_size) !=
        1)
        return refuse();
    int len = 0;
    if (text_size != 0 &&
        EVP_DecryptUpdate(ctx.get(), bytes.data(), &len, bytes.data(), static_cast<int>(text_size)) != 1)
        return refuse();
    // Here the tag is compared. Until this succeeds, the bytes decrypted above are unverified.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes.data() + text_size, &len) != 1) return refuse();
    // The tag's bytes are overwritten before the buffer shrinks, so that nothing but the plaintext remains in it.
    cred::wipe_bytes(bytes.data() + text_size, tag_bytes);
    bytes.resize(text_size);
    return true;
}

// Digests made for two purposes are under different drawn keys, so equal messages do not give
// equal digests across purposes.
std::array<std::uint8_t, 32> keyed_digest(const Key& key, std::string_view purpose, std::string_view message) {
    std::array<std::uint8_t, 32> drawn{};
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()),
         reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), drawn.data(), &size);
    HMAC(EVP_sha256(), drawn.data(), static_cast<int>(drawn.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &size);
    cred::wipe_bytes(drawn.data(), drawn.size());
    return digest;
}

}  // namespace pellora::sealed
