#pragma once
// Bytes as hex text: two digits per byte, high nibble first, no separators; read back in either letter case.
//
//   std::string text = text::hex_encode(bytes);          // {0x00, 0xff, 0x0a} -> "00ff0a"
//   auto bytes = text::hex_decode("00FF0a");             // upper and lower case read alike
//   if (!bytes) return fail("…the caller's own words…");  // odd length or a non-hex pair: no value
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::text {

enum class HexCase { lower, upper };

// The digit for a value 0-15.
constexpr char hex_digit(unsigned value, HexCase letters = HexCase::lower) {
    return (letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0xF];
}
// The value 0-15 of a hex digit in either case, or -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Appends the two digits of one byte.
inline void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::lower) {
    out.push_back(hex_digit(byte >> 4, letters));
    out.push_back(hex_digit(byte, letters));
}

std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::lower);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace pellora::text
