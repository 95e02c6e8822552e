/*
 * Trims, lower-cases and quotes text, decoding UTF-8 by hand where whole characters matter.
 * Trimming and quoting both rest on decode_first, which must be given non-empty text; their loops
 * check that before each call. Invalid bytes come back one at a time as U+FFFD, so quoting always
 * advances, while trimming stops at them.
 */
#include "addr/text.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <optional>

namespace pellora {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes taken; a byte that starts no valid sequence is taken alone
    bool valid;
};

// One code point at the start of non-empty text, refusing overlong forms, surrogates and values above
// U+10FFFF as UTF-8 does.
Decoded decode_first(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // The lead byte gives the length, the first payload bits and the smallest value that needs
    // this length. For 0xC3 0xA9 the value starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) { length = 2; value = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; value = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; value = lead & 0x07; minimum = 0x10000; }
    else return {replacement_character, 1, false};
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (text.size() < length) return {replacement_character, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {replacement_character, 1, false};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // 0xC0 0x80 decodes to 0, below the two-byte minimum of 0x80, and is refused here.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {replacement_character, 1, false};
    return {value, length, true};
}

// The last code point of non-empty text, found by stepping back over continuation bytes.
std::optional<std::size_t> last_code_point_start(std::string_view text) {
    // No sequence is longer than four bytes, so four continuation bytes in a row end no valid one.
    // The start found is only a candidate, which the caller must still decode.
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        const auto byte = static_cast<std::uint8_t>(text[text.size() - back]);
        if ((byte & 0xC0) != 0x80) return text.size() - back;
    }
    return std::nullopt;
}

// U+200B is not in this set, so trimming leaves it in place and quoted shows it escaped.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool prints(char32_t c) {
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Expects a value decode_first can return, at most U+10FFFF. U+20AC is written as 0xE2 0x82 0xAC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

// The result points into the caller's bytes and is usable only as long as they are.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto first = decode_first(text);
        if (!first.valid || !is_white_space(first.code_point)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        const auto start = last_code_point_start(text);
        if (!start) break;
        const auto last = decode_first(text.substr(*start));
        // The decoded character must reach exactly to the end. In 0x20 0x80 the step back lands on
        // the space, which is valid but one byte long, so the stray 0x80 stops the trimming.
        if (!last.valid || last.length != text.size() - *start || !is_white_space(last.code_point)) break;
        text.remove_suffix(last.length);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    // Bytes of multi-byte sequences are 0x80 or above, outside A-Z, so UTF-8 text stays intact and
    // keeps its length.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    while (!text.empty()) {
        const auto next = decode_first(text);
        // Removed before the switch, because each continue there goes straight to the next round
        // of the while loop.
        text.remove_prefix(next.length);
        const char32_t c = next.code_point;
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (prints(c)) {
            append_utf8(out, c);
            continue;
        }
        std::string digits;
        // U+200B yields b, 0, 0, 2 in turn, each put in front, which gives "200b".
        for (char32_t rest = c; rest != 0 || digits.empty(); rest >>= 4) digits.insert(digits.begin(), hex[rest & 0xF]);
        out += "\\u{" + digits + "}";
    }
    out += "\"";
    return out;
}

}  // namespace pellora
