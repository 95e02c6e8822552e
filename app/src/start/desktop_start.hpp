#pragma once
// The last steps of start-up: the framework's registrations, the application context built on a
// thread of its own, the application, and the event loop.
#include "desktop/app.hpp"
#include "windows/launcher_window.hpp"

namespace pellora::start {

struct DesktopStart {
    windows::LauncherSetup launcher;
    // Puts the shared state into the framework (Builder::manage), before any handler can run.
    std::function<void(desktop::Builder&)> manage_state;
    // Given the application once it is built, before the event loop runs and so before any handler.
    std::function<void(desktop::App&)> on_built;
    desktop::CommandHandler dispatch;
    desktop::MenuHandler on_menu_event;
    desktop::WindowEventHandler on_window_event;
    desktop::TerminateHandler on_terminate;
    // After an answer of megabytes went to the page: where the process gives freed memory back to the system.
    desktop::LargeAnswerHook after_large_answer;
    desktop::RunCallback on_run_event;
};

// Never returns once the loop runs. Returns (for an exit code of 0) only when the application could not
// be built, after telling the person; ends the process with 101 when the context fails on its thread.
void run_desktop(DesktopStart start);

}  // namespace pellora::start
