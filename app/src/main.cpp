// Interim start-up: the command layer (command line, data folder, state, dispatcher) replaces the
// parts marked below; the desktop steps are the real ones.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "desktop/automation.hpp"
#include "desktop_start.hpp"

// The version marker that the updater looks for in an executable; it must stand in the binary exactly once.
extern const char version_marker[];
const char version_marker[] = "QVX-PELLORA-VERSION=0.9.7;";

int main(int argc, char** argv) {
    // Keeps the marker in the executable.
    volatile const char* keep = version_marker;
    (void)keep;

    // Interim: the data folder beside the executable and --update-token only.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::filesystem::path exe = n > 0 ? std::filesystem::path(std::string(self, std::size_t(n))) : std::filesystem::path(argv[0]);
    std::filesystem::path data = exe.parent_path() / "data";
    std::error_code ignored;
    std::filesystem::create_directories(data, ignored);

    pellora::DesktopStart start;
    start.launcher.webview_folder = (data / "webview").string();
    start.launcher.updates_folder = data / "updates";
    for (int i = 1; i < argc; ++i) {
        if (desktop::is_automation_argument(argv[i])) continue;
        if (std::strcmp(argv[i], "--update-token") == 0 && i + 1 < argc) start.launcher.update_token = argv[++i];
    }
    start.dispatch = [](desktop::App&, const desktop::Call& call, desktop::Reply reply) {
        reply.reject("unknown command " + call.command);
    };
    start.on_window_event = [](desktop::Window& window, desktop::WindowEvent& event) {
        if (window.label() == "main" && event.kind == desktop::WindowEventKind::destroyed) window.app().exit(0);
    };
    pellora::run_desktop(std::move(start));
    return 0;
}
