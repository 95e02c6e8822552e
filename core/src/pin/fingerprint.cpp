/*
 * Hashes bytes with OpenSSL's SHA-256 and prints the digest: fingerprint_of passes its 32 bytes to
 * colon_hex for the text form.
 */
#include "pin/fingerprint.hpp"

#include <openssl/sha.h>

#include "text/hex.hpp"

namespace pellora::pin {

std::string colon_hex(std::span<const std::uint8_t, 32> bytes) {
    std::string out;
    // 32 pairs and 31 colons: 64 + 31.
    out.reserve(95);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(':');
        text::append_hex(out, bytes[i], text::HexCase::upper);
    }
    return out;
}

Fingerprint fingerprint_of(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return colon_hex(digest);
}

}  // namespace pellora::pin
