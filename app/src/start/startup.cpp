#include "start/startup.hpp"

#include <unistd.h>

#include <variant>

#include "browser/open_link.hpp"
#include "commands/update_install.hpp"
#include "config/identity.hpp"
#include "cred/credential_store.hpp"
#include "desktop/message_box.hpp"
#include "start/command_line.hpp"
#include "start/data_folder.hpp"
#include "start/load_stores.hpp"
#include "start/session_folders.hpp"
#include "start/stdin_handover.hpp"
#include "start/webview_runtime.hpp"
#include "start/windowed.hpp"
#include "windows/launcher_window.hpp"

namespace pellora::start {
namespace fs = std::filesystem;

int start_up(std::span<const std::string_view> words, const std::optional<fs::path>& executable,
             const std::string& executable_unknown) {
    // Every role, the sweeper included, checks the runtime and settles the data folder before anything else.
    auto runtime_version = webview_runtime_version();
    if (!runtime_version) {
        const auto answer = desktop::message_box(config::product_name, webview_missing_text(runtime_version.error()),
                                                 desktop::MessageIcon::error, desktop::MessageButtons::yes_no);
        if (answer == desktop::MessageAnswer::yes) (void)browser::open_link_externally(webview_download_page);
        return 0;
    }

    auto chosen = choose_data_folder(read_surroundings(executable));
    if (auto* fatal = std::get_if<std::string>(&chosen)) {
        windows::fatal_message_box(nowhere_to_keep_message(*fatal));
        return 0;
    }
    DataFolder data = std::get<DataFolder>(std::move(chosen));

    const CommandLine line = read_command_line(words);
    if (line.sweep_folder) {
        sweep_session_folder(data.path, *line.sweep_folder);
        return 0;
    }

    WindowedStart start;
    start.executable = executable.value_or(fs::path());
    start.webview_folder = webview_folder(data.path, line.new_session, ::getpid());
    // A session holds its folder's lock before any sweep runs, so that no other start can take the folder.
    if (line.new_session) {
        start.session_folder = start.webview_folder;
        SessionLockTry taken = hold_session_lock(start.webview_folder);
        // Two processes of one pid (each in a pid namespace of its own) would share one web-view folder; a
        // session without its lock would have its folder deleted under it by the next start's sweep.
        if (!taken.lock) {
            windows::fatal_message_box(taken.held_elsewhere
                                           ? session_folder_taken_message(start.webview_folder)
                                           : session_folder_unusable_message(start.webview_folder, taken.failure));
            return 0;
        }
        start.session_lock = std::move(taken.lock);
    }
    sweep_stale_sessions(data.path, start.webview_folder);
    commands::remove_install_leftovers(data.path, executable);
    start.updates_folder = data.path / "updates";
    start.update_token = line.update_token;

    LoadedStores stores = load_stores(data.path);
    state::StartFacts facts;
    facts.data_folder = data.path;
    facts.why_not_portable = data.why_not_portable;
    facts.portable = data.portable;
    facts.load_errors = stores.errors;
    facts.webview_version = *runtime_version;
    facts.webview_folder = start.webview_folder;
    if (line.language) facts.language_hint = said::language_of(*line.language);
    facts.executable = executable;
    facts.executable_unknown = executable_unknown;
    start.state = std::make_unique<state::AppState>(std::move(facts));
    start.state->credentials = cred::make_secret_service_store();
    place_stores(*start.state, std::move(stores));
    **start.state->start_request.lock() = make_launch(line);

    // The only step that can make start-up wait, and for at most a few seconds.
    if (line.entry_id && line.kept_on_stdin) {
        if (auto handed = take_handed_password(*line.entry_id)) {
            (**start.state->handed_password.lock()).emplace(std::move(*handed));
        }
    }

    return run_windowed(std::move(start));
}

void on_run_end(const WindowedStart& start) {
    if (!start.session_folder || start.executable.empty()) return;
    start_sweeper(start.executable, *start.session_folder);
}

}  // namespace pellora::start
