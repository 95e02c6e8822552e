#pragma once
// Raw bytes as lower-case hex text inside JSON: two digits per byte, high nibble first, no separators.
//
//   std::string text = store::hex_encode(bytes);          // {0x00, 0xff, 0x0a} -> "00ff0a"
//   auto bytes = store::hex_decode("00FF0a");             // upper and lower case read alike
//   if (!bytes) return fail("…the caller's own words…");  // odd length or a non-hex pair: no value
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::store {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace pellora::store
