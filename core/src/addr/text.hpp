#pragma once
// Small text rules shared by the address parsers: Unicode white space at the ends of what a person typed,
// ASCII case folding, and the quoted form in which a refusal shows the person's own text.
#include <string>
#include <string_view>

namespace pellora {

// The text without the characters of the Unicode White_Space property at either end. Bytes that are not
// valid UTF-8 count as text, never as white space.
std::string_view trim_white_space(std::string_view text);

// Only A-Z change.
std::string ascii_lower(std::string_view text);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// The text in double quotes: a double quote or backslash gets a backslash before it; tab, carriage return,
// line feed and NUL are written \t, \r, \n, \0; other characters that do not print (controls, format
// characters, separators other than the space, private-use and unassigned code points) are written as
// \u{hex}; everything else, a single quote and printable non-ASCII included, stays as it is. A byte that
// is not valid UTF-8 is shown as U+FFFD.
std::string quoted(std::string_view text);

}  // namespace pellora
