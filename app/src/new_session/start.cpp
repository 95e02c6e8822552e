#include "new_session/start.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "new_session/session_args.hpp"
#include "os/error.hpp"
#include "os/spawn.hpp"

namespace pellora::new_session {

Result<std::filesystem::path> running_executable(const std::optional<std::filesystem::path>& executable) {
    if (executable) return *executable;
    // Read once at start and not found then; ask again only for the system's reason.
    std::error_code error;
    (void)std::filesystem::read_symlink("/proc/self/exe", error);
    return fail(os::error_text(error ? error.value() : ENOENT));
}

void start(const std::optional<std::filesystem::path>& executable, said::Language language) {
    auto found = running_executable(executable);
    if (!found) {
        std::fprintf(stderr, "New Pellora: where this exe is is unknown: %s\n", found.error().c_str());
        return;
    }
    auto started = os::spawn_detached(*found, session_args(language), std::nullopt);
    if (!started) std::fprintf(stderr, "New Pellora: cannot start a new session: %s\n", started.error().c_str());
}

}  // namespace pellora::new_session
