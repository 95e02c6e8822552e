#pragma once
// Starting a program of our own as a detached child: only the standard handles go along (no lock file, socket
// or pipe of this process), standard input is either one line handed over through a pipe or the empty
// device, and the child is reaped when it ends so that it never lingers as a zombie. The parent does not wait.
//
//   auto started = os::spawn_detached(executable, {"--new-session", "--lang", "en"}, std::nullopt);
//   if (!started) return fail("cannot start a session for " + name + ": " + started.error());
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "said/result.hpp"

namespace pellora::os {

// Starts `program` with `arguments` (argv[0] is the program's path). With `input`, its bytes are written to
// the child's standard input and the pipe is closed; a failed write is ignored (the child then meets the end
// of its input early). The failure of the start itself is the system's error text. Gives the child's pid.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             std::optional<std::string_view> input);

}  // namespace pellora::os
