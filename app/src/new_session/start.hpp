#pragma once
// Starting a new, independent session process of this executable (a process of its own with its own
// launcher), as the router windows' menu and Ctrl+N ask for it.
#include <filesystem>
#include <optional>

#include "said/language.hpp"
#include "result/result.hpp"

namespace pellora::new_session {

// The executable read once at start, or, when it could not be found then, the system's reason as it stands now.
Result<std::filesystem::path> running_executable(const std::optional<std::filesystem::path>& executable);

// Starts the executable again with session_args: "--new-session", "--lang" and "id" or "en", nothing else.
// Failures go to standard error only; the child is neither waited for nor watched.
void start(const std::optional<std::filesystem::path>& executable, said::Language language);

}  // namespace pellora::new_session
