// The launcher as the program starts it (context on its own thread, the application, the setup hook
// opening "main" with the embedded page), timed up to the page's first command.
//   launcher_first_command <web-view data folder>
#include "start/desktop_start.hpp"
#include "first_command_report.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    pellora::start::DesktopStart start;
    start.launcher.webview_folder = argv[1];
    start.dispatch = [](desktop::App&, const desktop::Call& call, desktop::Reply) {
        bench::report_first_command(call.command);
    };
    pellora::start::run_desktop(std::move(start));
    return 1;
}
