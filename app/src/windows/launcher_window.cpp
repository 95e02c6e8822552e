/*
 * Opens the launcher page in its window and, when an update token was given, leaves a marker file
 * that the start got this far. The order matters: if the window cannot be made, its error is
 * returned and no marker is written. A marker that cannot be written does not make the start fail.
 */
#include "windows/launcher_window.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/identity.hpp"
#include "desktop/message_box.hpp"
#include "transfer/export_name.hpp"
#include "ports/windows.hpp"

namespace pellora::windows {

std::optional<std::string> setup_launcher_window(desktop::App& app, const LauncherSetup& setup) {
    desktop::WindowSpec window_spec;
    window_spec.label = ports::launcher_label;
    window_spec.title = config::product_name;
    window_spec.kind = desktop::PageKind::app;
    window_spec.url = "index.html";
    window_spec.inner_size = {980, 680};
    window_spec.min_inner_size = desktop::Size{600, 480};
    window_spec.data_folder = setup.webview_folder;
    // The page's one file input takes an export to import: its picker offers those files first and opens where
    // Export writes them, in the words the page gives it in its language.
    desktop::FilePicker picker;
    // The text shown and the filter both come from export_file_ending, so they cannot drift apart.
    picker.kinds = {{std::string("Exported address books (*") + transfer::export_file_ending + ")",
                     {transfer::export_file_ending}}};
    picker.folder = setup.exports_folder.string();
    picker.words_function = "importPickerWords";
    picker.refused_function = "importPickerRefused";
    window_spec.file_picker = std::move(picker);
    if (auto error = app.create_window(window_spec)) return error;

    if (setup.update_token) {
        // With an error code the call reports a failed creation there instead of throwing; opening
        // the marker then fails and returns quietly.
        std::error_code ignored;
        std::filesystem::create_directories(setup.updates_folder, ignored);
        write_update_start_marker(setup.updates_folder, *setup.update_token);
    }
    return std::nullopt;
}

void write_update_start_marker(const std::filesystem::path& updates_folder, const std::string& token) {
    std::filesystem::path marker = updates_folder / ("started-" + token);
    // O_TRUNC empties a marker left under the same token, so the text is not mixed with older
    // content.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static constexpr char text[] = "started";
    ssize_t written;
    // sizeof counts the closing zero, so 8 - 1 = 7 bytes go out. A write interrupted by a signal
    // is tried again.
    do written = ::write(fd, text, sizeof text - 1);
    while (written < 0 && errno == EINTR);
    ::close(fd);
}

void fatal_message_box(const std::string& text) {
    desktop::message_box(config::product_name, text, desktop::MessageIcon::error, desktop::MessageButtons::ok);
}

}  // namespace pellora::windows
