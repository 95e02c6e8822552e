#pragma once
// Start-up of the one executable, in its fixed order, for its four roles: the launcher, a session process
// (--new-session), the sweeper (--sweep-session and a folder) and a freshly installed version
// (--update-token). Every early end is exit code 0.
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>

namespace pellora::start {

// `words` are the words after the program's own name; `executable` the running file's path, read once, or the
// system's words for why it could not be read.
int start_up(std::span<const std::string_view> words, const std::optional<std::filesystem::path>& executable,
             const std::string& executable_unknown = {});

}  // namespace pellora::start
