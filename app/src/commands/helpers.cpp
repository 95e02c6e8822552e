#include "commands/helpers.hpp"

#include <chrono>

namespace pellora::commands {

Result<void> require_main_window(std::string_view window_label) {
    if (window_label == "main") return ok();
    return command_error(not_from_this_window);
}

std::uint64_t now_unix_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Failure not_built_refusal(std::string_view command) { return fail(std::string(command) + " is not built yet"); }

}  // namespace pellora::commands
