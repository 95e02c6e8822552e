#include "text/white_space.hpp"

#include "text/utf8.hpp"

namespace pellora::text {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// An ASCII byte that is not white space: no character around it needs decoding to tell.
bool plain_ascii(char c) { return static_cast<unsigned char>(c) < 0x80 && !is_white_space(static_cast<char32_t>(c)); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    if (text.empty() || (plain_ascii(text.front()) && plain_ascii(text.back()))) return text;
    while (!text.empty()) {
        const auto first = step_utf8(text);
        if (!first.well_formed || !is_white_space(first.code_point)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto last = step_utf8(text.substr(start));
        if (!last.well_formed || last.length != text.size() - start || !is_white_space(last.code_point)) break;
        text.remove_suffix(last.length);
    }
    return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace pellora::text
