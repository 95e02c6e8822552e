#pragma once
// UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates (U+D800-U+DFFF), nothing above
// U+10FFFF, no lone continuation bytes. Text that crosses into JSON, file names shown to a person or a
// credential store passes through these.
//
//   for (auto rest = bytes; !rest.empty();) {
//       const auto step = text::step_utf8(rest);
//       if (step.well_formed) use(step.code_point);
//       rest.remove_prefix(step.length);
//   }
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pellora::text {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Step {
    char32_t code_point;  // U+FFFD when not well formed
    // Bytes of the sequence; when not well formed, the bytes that one U+FFFD stands for (the longest start of
    // a well-formed sequence, at least one byte), as Unicode recommends for replacing ill-formed text.
    std::size_t length;
    bool well_formed;
};

// The character at the start of non-empty text.
Utf8Step step_utf8(std::string_view text);

bool is_utf8(std::string_view bytes);
bool is_utf8(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of a Unicode scalar value (a code point up to U+10FFFF that is not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The bytes as UTF-8 text, each byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace pellora::text
