#pragma once
// The strict JSON reader: exactly one value with only blanks, tabs, carriage returns and line feeds around it;
// no byte-order mark, no comments, no trailing commas; strings valid UTF-8; nesting at most 128 deep.
// Failures describe the first fault and where reading stopped: "expected value at line 1 column 1",
// "trailing characters at line 3 column 2", "recursion limit exceeded at line 1 column 129", …
//
//   auto value = json::parse(bytes);                       // a file's text
//   if (!value) return fail(path + " is damaged (" + value.error() + ")");
//   Settings s; if (auto r = read_value(*value, s); !r) …  // see json/decode.hpp
//
//   auto args = json::parse(payload, json::Source::arguments);   // a command's argument object
#include <string_view>

#include "json/value.hpp"
#include "result/result.hpp"

namespace pellora::json {

enum class Source {
    file,       // positions kept; decoding messages end with " at line L column C"
    arguments,  // read as an already parsed value: decoding messages carry no position, and a record given as
                // an array that is too long is an "invalid length" rather than "trailing characters"
};

inline constexpr int max_depth = 128;

Result<Value> parse(std::string_view text, Source source = Source::file);

}  // namespace pellora::json
