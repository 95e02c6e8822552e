// The last steps of start-up on the desktop framework: the shared state registered, the dispatcher as the only
// command handler, the launcher's setup hook, the window and run callbacks, then the event loop.
#include "start/windowed.hpp"

#include <memory>

#include "commands/dispatcher.hpp"
#include "heap_tuning.hpp"
#include "transfer/export_name.hpp"
#include "runtime/runtime.hpp"
#include "start/desktop_start.hpp"
#include "windows/desktop_windows.hpp"
#include "windows/router_windows.hpp"
#include "windows/window_events.hpp"

namespace pellora::start {
namespace {

// What the command handler needs for the life of the process, made once the application exists.
struct CommandLayer {
    CommandLayer(desktop::App& app, state::AppState& state)
        : windows(app, state), dispatcher(state, windows, runtime) {}
    windows::DesktopWindows windows;
    runtime::Runtime runtime;
    commands::Dispatcher dispatcher;
};

}  // namespace

int run_windowed(WindowedStart start) {
    std::shared_ptr<state::AppState> state(std::move(start.state));
    // Filled once the application is built, before the event loop runs and so before the first command.
    auto layer = std::make_shared<std::unique_ptr<CommandLayer>>();
    auto ending = std::make_shared<WindowedStart>(std::move(start));

    DesktopStart desktop_start;
    desktop_start.launcher.webview_folder = ending->webview_folder.string();
    desktop_start.launcher.updates_folder = ending->updates_folder;
    desktop_start.launcher.exports_folder = state->facts.data_folder / transfer::exports_folder;
    desktop_start.launcher.update_token = ending->update_token;
    desktop_start.manage_state = [state](desktop::Builder& builder) { builder.manage(state); };
    desktop_start.on_built = [state, layer](desktop::App& app) {
        *layer = std::make_unique<CommandLayer>(app, *state);
    };
    desktop_start.dispatch = [layer](desktop::App&, desktop::Call call, desktop::Reply reply) {
        // The arguments are moved on: an import's are the whole file the page read.
        const bool handled = (*layer)->dispatcher.dispatch(
            commands::Call{call.command, std::move(call.args_json), call.window, [reply](commands::Answer answer) {
                               if (answer.ok) {
                                   reply.resolve(std::move(answer.text));
                               } else {
                                   reply.reject(std::move(answer.text));
                               }
                           }});
        if (!handled) reply.reject("Command " + call.command + " not found");
    };
    desktop_start.on_menu_event = [](desktop::App& app, desktop::Window&, const std::string& item_id) {
        windows::on_menu_event(app, item_id);
    };
    std::shared_ptr<windows::RouterWindowRecords> records = windows::records_in(*state);
    desktop_start.on_window_event = [state, records](desktop::Window& window, desktop::WindowEvent& event) {
        windows::handle_window_event(window, event, *records, state->write_jobs,
                                     state->facts.data_folder / "settings.json");
    };
    desktop_start.on_terminate = [state, records](desktop::App& app) {
        windows::on_terminate(app, *records, state->write_jobs);
    };
    // An answer of megabytes (a flooded neighbour scan's) leaves the heaps it was made in with freed pages between
    // blocks still in use, which they keep resident: those are given back to the system on the blocking pool, as
    // after a scan, since walking the heaps takes tens of milliseconds and more on a busy PC. Given back only
    // before the answer's copies on its way to the page went, the launcher's level between flooded scans rose and
    // fell by 30 to 50 MiB (scan_shares: ten adapters of four addresses each); after them, within some 20 MiB.
    desktop_start.after_large_answer = [layer] { (*layer)->runtime.after([] { heap::give_back_freed(); }); };
    desktop_start.on_run_event = [ending](desktop::App&, desktop::RunEvent event) {
        if (event == desktop::RunEvent::exit) on_run_end(*ending);
    };
    run_desktop(std::move(desktop_start));
    // Only reached when the application could not be built (the person has been told).
    return 0;
}

}  // namespace pellora::start
