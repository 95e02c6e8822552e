#pragma once
// Reading the command line into the facts that steer start-up, and the start request made from them.
//
// A password never comes from the command line: any password option refuses the whole line, and so does a
// third positional word, since it would be a password. Nothing here is ever an error at start: wrong values
// and unknown options are dropped, and only the refusal reaches the person, through the page.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/launch.hpp"

namespace pellora::start {

struct CommandLine {
    bool new_session = false;
    bool kept_on_stdin = false;
    std::optional<std::string> language;      // "en" or "id"
    std::optional<std::string> entry_id;      // 1 to 64 ASCII letters and digits
    std::optional<std::string> update_token;  // 16 to 64 hexadecimal digits
    std::optional<std::string> sweep_folder;  // unchecked here; the sweeper checks it
    std::optional<std::string> address;
    std::optional<std::string> user;
    bool cmdline_refused = false;
};

// The words after the program's own name. Words that are not UTF-8 are read with U+FFFD in place of their
// bad bytes, so that whatever is kept can travel to the page as text.
CommandLine read_command_line(std::span<const std::string_view> words);

state::Launch make_launch(const CommandLine& line);

}  // namespace pellora::start
