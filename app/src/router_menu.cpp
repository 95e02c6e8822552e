#include "router_menu.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "os/spawn.hpp"

namespace pellora {

namespace {

// Read once: after an update has replaced the file, the link names the new one no longer.
const std::optional<std::filesystem::path>& running_executable(std::string& error) {
    static std::string first_error;
    static const std::optional<std::filesystem::path> path = [] () -> std::optional<std::filesystem::path> {
        std::error_code failure;
        std::filesystem::path found = std::filesystem::read_symlink("/proc/self/exe", failure);
        if (failure) {
            first_error = failure.message();
            return std::nullopt;
        }
        return found;
    }();
    error = first_error;
    return path;
}

}  // namespace

desktop::Menu build_window_menu(bool indonesian, const std::string& label) {
    const std::string code = indonesian ? "id" : "en";
    desktop::Menu menu;
    menu.text = indonesian ? "Aplikasi" : "App";
    menu.items.push_back({std::string(new_launcher_prefix) + code, indonesian ? "Pellora baru" : "New Pellora",
                          "<Control>n"});
    menu.items.push_back({std::string(open_window_prefix) + label,
                          indonesian ? "Buka di jendela baru" : "Open in new window", ""});
    return menu;
}

void start_new_session(std::string_view language) {
    const std::string code = language == "id" ? "id" : "en";
    std::string error;
    const auto& executable = running_executable(error);
    if (!executable) {
        std::fprintf(stderr, "New Pellora: where this exe is is unknown: %s\n", error.c_str());
        return;
    }
    auto started = os::spawn_detached(*executable, {"--new-session", "--lang", code}, std::nullopt);
    if (!started) std::fprintf(stderr, "New Pellora: cannot start a new session: %s\n", started.error().c_str());
}

MenuChoice read_menu_choice(std::string_view item_id) {
    if (item_id.starts_with(new_launcher_prefix))
        return {MenuChoice::new_session, std::string(item_id.substr(new_launcher_prefix.size()))};
    if (item_id.starts_with(open_window_prefix))
        return {MenuChoice::open_window, std::string(item_id.substr(open_window_prefix.size()))};
    return {};
}

}  // namespace pellora
