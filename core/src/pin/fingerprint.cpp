#include "pin/fingerprint.hpp"

#include <openssl/sha.h>

namespace pellora {

std::string colon_hex(std::span<const std::uint8_t, 32> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(95);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text.push_back(':');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

Fingerprint fingerprint_of(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return colon_hex(digest);
}

}  // namespace pellora
