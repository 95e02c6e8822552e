/*
 * Turns bytes into hex text and back, with the header's digit helpers doing the work for each
 * byte.
 */
#include "text/hex.hpp"

namespace pellora::text {

std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) append_hex(text, b, letters);
    return text;
}

std::string hex_encode(std::string_view bytes, HexCase letters) {
    return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), letters);
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // Checked first so that text[i + 1] below stays in range.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        // One bad digit drops everything decoded so far.
        if (high < 0 || low < 0) return std::nullopt;
        // For "aB" this is 10 << 4 | 11, which is 171.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace pellora::text
