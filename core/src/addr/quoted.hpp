#pragma once
// The quoted form in which a refusal shows the person's own text.
#include <string>
#include <string_view>

namespace pellora::addr {

// The text in double quotes: a double quote or backslash gets a backslash before it; tab, carriage return,
// line feed and NUL are written \t, \r, \n, \0; other characters that do not print (controls, format
// characters, separators other than the space, private-use and unassigned code points) are written as
// \u{hex}; everything else, a single quote and printable non-ASCII included, stays as it is. A byte that
// is not valid UTF-8 is shown as U+FFFD.
std::string quoted(std::string_view text);

// The same form with combining characters (the marks: non-spacing, spacing and enclosing) also written as
// \u{hex}, for a text read from a file rather than typed: a mark at its start would otherwise sit on the
// opening quote, and one alone would show as nothing.
std::string quoted_marks_escaped(std::string_view text);

}  // namespace pellora::addr
