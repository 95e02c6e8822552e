#include "windows/window_events.hpp"

#include <functional>

#include "ports/windows.hpp"
#include "router_open/labels.hpp"
#include "state/app_state.hpp"
#include "state/write_jobs.hpp"
#include "windows/router_view.hpp"

namespace pellora::windows {

namespace {

bool is_router_window(std::string_view label) { return label.starts_with(router_open::router_label_prefix); }

// A further window's label is its session's label, "_w" and a number.
bool is_session_window(std::string_view label) { return router_open::session_label_of(label) == label; }

class StateRecords : public RouterWindowRecords {
public:
    explicit StateRecords(state::AppState& state) : state_(state) {}

    void keep_place(const std::string& window_label, const settings::Place& place) override {
        auto sessions = state_.router_sessions.lock_unless_poisoned();
        if (!sessions) return;
        // A further window has no record of its own, so its moves change nothing.
        if (auto found = (*sessions)->find(window_label); found != (*sessions)->end()) found->second.place = place;
    }

    std::optional<Ended> end_session(const std::string& window_label) override {
        std::optional<ports::RouterSession> ended;
        if (auto sessions = state_.router_sessions.lock_unless_poisoned()) {
            auto found = (*sessions)->find(window_label);
            if (found == (*sessions)->end()) return std::nullopt;
            ended.emplace(std::move(found->second));
            (*sessions)->erase(found);
        }
        if (!ended) return std::nullopt;
        Ended what{ended->placement_key, ended->place};
        // The proxy stops here, after the table's lock was given back.
        ended.reset();
        return what;
    }

    void adopt_windows(std::map<std::string, settings::Place> windows) override {
        if (auto settings = state_.settings.lock_unless_poisoned()) (*settings)->windows = std::move(windows);
    }

    void drop_pending_import() override {
        // Also when the close is then refused: an opened export's passwords never outlive the launcher's page.
        if (auto pending = state_.pending_import.lock_unless_poisoned()) (*pending)->drop();
    }

private:
    state::AppState& state_;
};

std::size_t router_windows_other_than(const desktop::App& app, std::string_view label) {
    std::size_t count = 0;
    for (const std::string& open : app.window_labels())
        if (is_router_window(open) && open != label) ++count;
    return count;
}

// Asks the loop to end the application; safe from any thread.
std::function<void()> exit_on_main(desktop::App& app, int code) {
    return [&app, code] { desktop::App::run_on_main([&app, code] { app.exit(code); }); };
}

void on_launcher_close_request(desktop::Window& launcher, desktop::WindowEvent& event, RouterWindowRecords& records,
                               state::WriteJobs& writes) {
    records.drop_pending_import();
    desktop::App& app = launcher.app();
    // Nothing else to show and nothing being written: the launcher closes, and its destruction ends the process.
    if (router_windows_other_than(app, ports::launcher_label) == 0 && writes.end_when_idle(exit_on_main(app, 0)))
        return;
    // Else it is only hidden: the last router window, or the end of the last write, ends the process.
    event.refuse_close = true;
    launcher.hide();
}

void on_router_window_destroyed(desktop::Window& window, RouterWindowRecords& records, state::WriteJobs& writes,
                                const std::filesystem::path& settings_file) {
    const std::string label = window.label();
    desktop::App& app = window.app();
    if (const auto ended = records.end_session(label); ended && ended->place) {
        if (auto windows = save_window_place(settings_file, ended->placement_key, *ended->place))
            records.adopt_windows(std::move(*windows));
    }
    if (is_session_window(label)) {
        const std::string further = label + "_w";
        for (const std::string& open : app.window_labels()) {
            if (!open.starts_with(further)) continue;
            if (desktop::Window* sibling = app.window(open)) sibling->close();
        }
    }
    // Further windows asked to close still count: their own destruction comes back here.
    if (router_windows_other_than(app, label) > 0) return;
    const desktop::Window* launcher = app.window(ports::launcher_label);
    if (!launcher || !launcher->is_visible()) end_process(app, writes);
}

}  // namespace

std::optional<std::map<std::string, settings::Place>> save_window_place(const std::filesystem::path& settings_file,
                                                                        const std::string& placement_key,
                                                                        const settings::Place& place) {
    auto settings = settings::read_settings(settings_file);
    if (!settings) return std::nullopt;
    if (!settings::remember_place(*settings, placement_key, place)) return std::nullopt;
    // The memory takes the place even when the file cannot: the next reload of the stores reads the file again.
    (void)settings::write_settings(settings_file, *settings);
    return settings::clone_windows(*settings);
}

std::unique_ptr<RouterWindowRecords> records_in(state::AppState& state) {
    return std::make_unique<StateRecords>(state);
}

void end_process(desktop::App& app, state::WriteJobs& writes, int code) {
    if (writes.end_when_idle(exit_on_main(app, code))) {
        app.exit(code);
        return;
    }
    for (const std::string& label : app.window_labels())
        if (desktop::Window* window = app.window(label)) window->hide();
}

void on_terminate(desktop::App& app, RouterWindowRecords& records, state::WriteJobs& writes) {
    records.drop_pending_import();
    end_process(app, writes);
}

void handle_window_event(desktop::Window& window, desktop::WindowEvent& event, RouterWindowRecords& records,
                         state::WriteJobs& writes, const std::filesystem::path& settings_file) {
    const std::string& label = window.label();
    switch (event.kind) {
        case desktop::WindowEventKind::moved:
        case desktop::WindowEventKind::resized:
            if (!is_router_window(label)) return;
            if (auto place = current_place(window)) records.keep_place(label, *place);
            return;
        case desktop::WindowEventKind::close_requested:
            if (label == ports::launcher_label) on_launcher_close_request(window, event, records, writes);
            return;
        case desktop::WindowEventKind::destroyed:
            if (label == ports::launcher_label) {
                end_process(window.app(), writes);
            } else if (is_router_window(label)) {
                on_router_window_destroyed(window, records, writes, settings_file);
            }
            return;
    }
}

}  // namespace pellora::windows
