#pragma once
// The seam between start-up and the windowed application. Start-up hands over a complete state and the facts
// the setup hook and the run callback need; the desktop layer draws the invoke key, registers the state and
// the handlers (the dispatcher first), builds the application context and the application, and runs the event
// loop. When the loop ends it calls on_run_end.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "start/session_folders.hpp"
#include "state/app_state.hpp"

namespace pellora::start {

struct WindowedStart {
    std::unique_ptr<state::AppState> state;
    std::filesystem::path executable;         // read once at start: the running file can be replaced by an update
    std::filesystem::path webview_folder;     // for the setup hook
    std::filesystem::path updates_folder;     // for the setup hook; not created here
    std::optional<std::string> update_token;  // for the setup hook
    std::optional<std::filesystem::path> session_folder;  // for the run callback: session processes only
    std::optional<SessionLock> session_lock;              // held until the process ends
};

// Runs the application and gives the process's exit code. Implemented by the desktop layer.
int run_windowed(WindowedStart start);

// The run callback's work at the end of the event loop: a session process starts the sweeper of its folder.
void on_run_end(const WindowedStart& start);

}  // namespace pellora::start
