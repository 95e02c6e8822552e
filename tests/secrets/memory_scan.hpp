#pragma once
// A search of this process's whole memory for a text: every readable mapping (heap, every thread's stack, the
// libraries' data), read through /proc/self/mem. The test never holds the text it looks for: it gives the text
// masked (each byte inverted), and the scan compares inverted bytes, so that every copy found is one the
// program made.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::testing {

// The text with each byte inverted.
std::string masked(std::string_view text);

// How many times the text that `masked_text` masks stands in this process's memory.
std::size_t copies_in_memory(std::string_view masked_text);

// How many string objects hold the text that `masked_text` masks in their own buffer (texts of at most 15 bytes,
// which a string keeps inside its object).
std::size_t strings_in_memory(std::string_view masked_text);

}  // namespace pellora::testing
