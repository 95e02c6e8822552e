#pragma once
// The handler of every window's events: when the process ends (closing the launcher while a router window
// is open only hides it), where router windows were left on the screen, and the end of a router session
// when its window goes.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "settings/settings.hpp"

namespace pellora::state {
struct AppState;
class WriteJobs;
}  // namespace pellora::state

namespace pellora::windows {

// What the handler needs of the application state; each call holds its own lock only while it runs, and
// none is held across another.
class RouterWindowRecords {
public:
    virtual ~RouterWindowRecords() = default;
    // The session's own window moved or was resized: its record keeps the place.
    virtual void keep_place(const std::string& window_label, const settings::Place& place) = 0;
    // Takes the record out of the table (its proxy stops when the record is dropped, after the table's lock
    // is released) and gives its placement key and last place when it has one.
    struct Ended {
        std::string placement_key;
        std::optional<settings::Place> place;
    };
    virtual std::optional<Ended> end_session(const std::string& window_label) = 0;
    // The settings in memory take the windows map just remembered.
    virtual void adopt_windows(std::map<std::string, settings::Place> windows) = 0;
    // Every close request of the launcher drops an import that was waiting for its answer.
    virtual void drop_pending_import() = 0;
};

// Writes the place under the key in settings.json, only when it differs from the file's; gives the
// windows map remembered when it was changed (also when the write failed), else nothing.
std::optional<std::map<std::string, settings::Place>> save_window_place(const std::filesystem::path& settings_file,
                                                                        const std::string& placement_key,
                                                                        const settings::Place& place);

// The records kept in the application state: the session table, the settings in memory.
std::unique_ptr<RouterWindowRecords> records_in(state::AppState& state);

// Closing the launcher, or the last window, ends the process only once no write is under way (writes).
void handle_window_event(desktop::Window& window, desktop::WindowEvent& event, RouterWindowRecords& records,
                         state::WriteJobs& writes, const std::filesystem::path& settings_file);

// Ends the application with the code: at once when no write is under way; else every window is hidden and the
// loop goes on (late answers, an update's hand-over) until the last write has ended. No write starts meanwhile.
void end_process(desktop::App& app, state::WriteJobs& writes, int code = 0);

// The system asked the process to end (SIGTERM, SIGINT, SIGHUP): the road of the launcher's close, whatever windows
// are open.
void on_terminate(desktop::App& app, RouterWindowRecords& records, state::WriteJobs& writes);

}  // namespace pellora::windows
