#pragma once
// The one printed form of a key or a certificate: the SHA-256 digest of its bytes as 32 upper-case
// hexadecimal pairs joined by ":". Fingerprints are compared as strings, byte for byte, everywhere.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace pellora::pin {

using Fingerprint = std::string;

// 32 bytes as upper-case hexadecimal pairs joined by ":" (95 characters).
std::string colon_hex(std::span<const std::uint8_t, 32> bytes);

Fingerprint fingerprint_of(std::span<const std::uint8_t> bytes);

}  // namespace pellora::pin
