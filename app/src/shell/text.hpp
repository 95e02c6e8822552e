#pragma once
// Byte strings that come from outside (command-line words, paths, standard input) become text only through
// these, so that everything later written as JSON is valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::shell {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the text holds nothing but white space (Unicode's White_Space property); empty text counts.
bool is_blank(std::string_view text);

}  // namespace pellora::shell
