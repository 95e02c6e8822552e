/*
 * Carries out window requests by label, passing router windows, screens and session watching on to
 * free functions together with the application and its state. A label is looked up afresh on each
 * call, and one without a window is either reported or passed over. Closing windows and ending the
 * application go through run_on_main.
 */
#include "windows/desktop_windows.hpp"

#include "state/app_state.hpp"
#include "windows/router_windows.hpp"
#include "windows/session_watcher.hpp"
#include "windows/window_events.hpp"

namespace pellora::windows {

Result<void> DesktopWindows::hide(std::string_view label) {
    desktop::Window* window = app_.window(label);
    if (!window) return fail("window not found");
    window->hide();
    return ok();
}

void DesktopWindows::recheck_pointer(std::string_view label) {
    if (desktop::Window* window = app_.window(label)) window->recheck_pointer();
}

Result<void> DesktopWindows::open_router_window(const ports::RouterWindowRequest& request) {
    return create_router_window(app_, state_, request);
}

std::vector<place::Screen> DesktopWindows::screens() { return list_screens(app_); }

void DesktopWindows::watch_router_session(const std::string& window_label) {
    watch_session(app_, state_, window_label);
}

// Asked from a task: the framework reaches its windows only on the event loop's thread.
void DesktopWindows::ask_to_close(std::function<bool(const std::string& label)> chosen) {
    // The task holds the application and its own copy of the chooser, not this object or the
    // caller's arguments.
    desktop::App& app = app_;
    desktop::App::run_on_main([&app, chosen = std::move(chosen)] {
        for (const std::string& label : app.window_labels()) {
            if (!chosen(label)) continue;
            // A label listed a moment ago may have lost its window by its turn.
            if (desktop::Window* window = app.window(label)) window->close();
        }
    });
}

void DesktopWindows::end_application(int code) {
    desktop::App& app = app_;
    state::WriteJobs& writes = state_.write_jobs;
    // As a close would: a write under way ends first.
    desktop::App::run_on_main([&app, &writes, code] { end_process(app, writes, code); });
}

}  // namespace pellora::windows
