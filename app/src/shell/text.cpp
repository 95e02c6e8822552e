/*
 * Checks, repairs and classifies byte strings as UTF-8. All three public functions walk the bytes
 * from the front with one strict decoder and drop what it consumed. They differ in what an
 * ill-formed sequence does: it ends the check with false, is replaced in the repaired text, or
 * makes the text not blank.
 */
#include "shell/text.hpp"

#include <optional>

namespace pellora::shell {
namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

// Decodes the sequence at the front of the bytes, or nothing when it is ill-formed.
std::optional<Decoded> decode_one(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length;
    char32_t code;
    // The smallest code point that needs this length; anything below it is an overlong form.
    char32_t least;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return Decoded{code, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        auto one = decode_one(bytes);
        if (!one) return false;
        bytes.remove_prefix(one->length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        if (auto one = decode_one(bytes)) {
            text.append(bytes.substr(0, one->length));
            bytes.remove_prefix(one->length);
        } else {
            text.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so a cut-off E2 82 gives two replacement characters, and a
            // valid character after a bad lead byte is kept.
            bytes.remove_prefix(1);
        }
    }
    return text;
}

bool is_blank(std::string_view text) {
    while (!text.empty()) {
        auto one = decode_one(text);
        if (!one || !is_white_space(one->code)) return false;
        text.remove_prefix(one->length);
    }
    return true;
}

}  // namespace pellora::shell
