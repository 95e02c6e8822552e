/*
 * Writes text in double quotes with the characters that would not show spelled out. Both public
 * functions run the same loop and differ only in the Marks value they pass, which decides whether
 * combining marks are copied or escaped. The loop takes one code point at a time, and ICU's
 * general category settles whether it prints.
 */
#include "addr/quoted.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace pellora::addr {
namespace {

enum class Marks { kept, escaped };

bool is_mark(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK: return true;
        default: return false;
    }
}

bool prints(char32_t c) {
    // The space is itself a U_SPACE_SEPARATOR, so it must be accepted before the switch refuses
    // that category.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

std::string quote(std::string_view text, Marks marks) {
    std::string out = "\"";
    while (!text.empty()) {
        // A byte that starts no well-formed sequence is shown alone, as one U+FFFD.
        const auto next = text::step_utf8(text);
        text.remove_prefix(next.well_formed ? next.length : 1);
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
        if (prints(c) && !(marks == Marks::escaped && is_mark(c))) {
            text::append_utf8(out, c);
            continue;
        }
        std::string digits;
        for (char32_t rest = c; rest != 0 || digits.empty(); rest >>= 4)
            digits.insert(digits.begin(), text::hex_digit(rest));
        out += "\\u{" + digits + "}";
    }
    out += "\"";
    return out;
}

}  // namespace

std::string quoted(std::string_view text) { return quote(text, Marks::kept); }

std::string quoted_marks_escaped(std::string_view text) { return quote(text, Marks::escaped); }

}  // namespace pellora::addr
