#pragma once
// White space as Unicode's White_Space property has it (the ASCII blanks, NEL, no-break spaces, the
// typographic spaces, line and paragraph separators, the ideographic space), for what a person typed.
// Bytes that are not well-formed UTF-8 count as text, never as white space.
//
//   entry.name = std::string(text::trim_white_space(entry.name));
#include <string_view>

namespace pellora::text {

bool is_white_space(char32_t code_point);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// True when the text holds nothing but white space; empty text counts.
bool is_blank(std::string_view text);

}  // namespace pellora::text
