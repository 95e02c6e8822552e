#pragma once
// Small pieces every command body shares.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace pellora::commands {

inline constexpr std::string_view not_from_this_window = "not from this window";

// Every body opens with this: commands are the launcher window's alone. The label must be exactly "main".
Result<void> require_main_window(std::string_view window_label);

// A refusal holding a fresh copy of a fixed sentence.
inline Failure command_error(std::string_view sentence) { return fail(std::string(sentence)); }

// Whole seconds since 1970-01-01 00:00 UTC; a clock set before then gives 0.
std::uint64_t now_unix_secs();

// What the argument failures call the argument records, as json::read_record's description.
namespace record {
inline constexpr std::string_view open = "struct Open";
inline constexpr std::string_view save = "struct Save";
inline constexpr std::string_view bind = "struct Bind";
inline constexpr std::string_view owner_entry = "struct variant Owner::Entry";
inline constexpr std::string_view owner_address = "struct variant Owner::Address";
}  // namespace record

// What a command whose body is not there yet answers.
Failure not_built_refusal(std::string_view command);

}  // namespace pellora::commands
