/*
 * Decodes, checks, encodes and repairs UTF-8. One function reads a single character from the front
 * of a text; the validator and the lossy copy loop over it, cutting the consumed bytes off their
 * view until nothing is left.
 */
#include "text/utf8.hpp"

namespace pellora::text {

// The text must hold at least one byte, because the lead is read without a size check.
Utf8Step step_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t code_point;
    std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        // Reached by continuation bytes 80-BF, by C0 and C1, and by F5-FF.
        return {0xFFFD, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        // Here i counts the bytes accepted so far, so E2 82 cut short reports 2, while E0 80
        // reports 1.
        if (i >= text.size() || byte(i) < lo || byte(i) > hi) return {0xFFFD, i, false};
        // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
        code_point = code_point << 6 | (byte(i) & 0x3F);
    }
    return {code_point, length, true};
}

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        // Runs of ASCII are the common case and need no decoding.
        if (static_cast<std::uint8_t>(bytes.front()) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        const auto step = step_utf8(bytes);
        if (!step.well_formed) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

bool is_utf8(std::span<const std::uint8_t> bytes) {
    return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The caller must pass a scalar value, since surrogates are not filtered out here.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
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

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto step = step_utf8(bytes);
        if (step.well_formed) {
            text.append(bytes.substr(0, step.length));
            bytes.remove_prefix(step.length);
        } else {
            text.append(replacement_character);
            // Moves on by one byte, not by step.length, so a cut-short E2 82 becomes two U+FFFD.
            bytes.remove_prefix(1);
        }
    }
    return text;
}

}  // namespace pellora::text
