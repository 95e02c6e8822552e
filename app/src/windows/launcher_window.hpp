#pragma once
// The launcher window, and the box that tells the person why the application cannot start.
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/app.hpp"

namespace pellora::windows {

struct LauncherSetup {
    std::string webview_folder;               // the process's web-view data folder
    std::filesystem::path updates_folder;     // "updates" in the data folder; created only for a token
    std::filesystem::path exports_folder;     // "exports" in the data folder, where the import's picker opens
    std::optional<std::string> update_token;  // from --update-token
};

// The setup hook: opens the launcher window "main" and, for a freshly installed version, writes the
// update's start marker. Gives the framework's failure when the window cannot be made.
std::optional<std::string> setup_launcher_window(desktop::App& app, const LauncherSetup& setup);

// Writes "started-<token>" holding exactly "started" in the updates folder; failures are silent, the
// updater then takes the new version as not started.
void write_update_start_marker(const std::filesystem::path& updates_folder, const std::string& token);

// Tells the person why the application cannot start; returns when the box is closed.
void fatal_message_box(const std::string& text);

}  // namespace pellora::windows
