// The last steps of start-up on the desktop framework: the shared state registered, the dispatcher as the only
// command handler, the launcher's setup hook, the window and run callbacks, then the event loop.
#include "start/windowed.hpp"

#include <memory>

#include "commands/dispatcher.hpp"
#include "desktop_start.hpp"
#include "router/desktop_router_window.hpp"
#include "router/router_window.hpp"
#include "router_menu.hpp"
#include "runtime/runtime.hpp"
#include "session_watcher.hpp"
#include "window_events.hpp"

namespace pellora::start {
namespace {

// The windows of the one application of this process, as the command bodies reach them.
class DesktopWindows : public commands::Windows {
public:
    explicit DesktopWindows(state::AppState& state) : state_(state) {}
    void attach(desktop::App& app) { app_ = &app; }

    Result<void> hide(std::string_view label) override {
        desktop::Window* window = app_ ? app_->window(label) : nullptr;
        if (!window) return fail("window not found");
        window->hide();
        return ok();
    }

    Result<void> open_router_window(const commands::RouterWindowRequest& request) override {
        if (!app_) return fail("the application is not running");
        return router::create_router_window(*app_, state_, request);
    }

    std::vector<place::Screen> screens() override { return app_ ? router::list_screens(*app_) : std::vector<place::Screen>{}; }

    void watch_router_session(const std::string& window_label) override {
        if (!app_) return;
        state::AppState& state = state_;
        watch_session(*app_, window_label, [&state, window_label] { return router::look_at_session(state, window_label); });
    }

    // Asked from a task: the framework reaches its windows only on the event loop's thread.
    void ask_to_close(std::function<bool(const std::string& label)> chosen) override {
        if (!app_) return;
        desktop::App& app = *app_;
        desktop::App::run_on_main([&app, chosen = std::move(chosen)] {
            for (const std::string& label : app.window_labels()) {
                if (!chosen(label)) continue;
                if (desktop::Window* window = app.window(label)) window->close();
            }
        });
    }

    void end_application(int code) override {
        if (!app_) return;
        desktop::App& app = *app_;
        desktop::App::run_on_main([&app, code] { app.exit(code); });
    }

private:
    state::AppState& state_;
    desktop::App* app_ = nullptr;
};

// What the command handler needs for the life of the process.
struct CommandLayer {
    explicit CommandLayer(state::AppState& state) : windows(state), dispatcher(state, windows, runtime) {}
    DesktopWindows windows;
    runtime::Runtime runtime;
    commands::Dispatcher dispatcher;
};

}  // namespace

int run_windowed(WindowedStart start) {
    std::shared_ptr<state::AppState> state(std::move(start.state));
    auto layer = std::make_shared<CommandLayer>(*state);
    auto ending = std::make_shared<WindowedStart>(std::move(start));

    DesktopStart desktop_start;
    desktop_start.launcher.webview_folder = ending->webview_folder.string();
    desktop_start.launcher.updates_folder = ending->updates_folder;
    desktop_start.launcher.update_token = ending->update_token;
    desktop_start.manage_state = [state](desktop::Builder& builder) { builder.manage(state); };
    desktop_start.dispatch = [layer](desktop::App& app, const desktop::Call& call, desktop::Reply reply) {
        layer->windows.attach(app);
        const bool handled = layer->dispatcher.dispatch(commands::Call{
            call.command, call.args_json, call.window, [reply](commands::Answer answer) {
                if (answer.ok) {
                    reply.resolve(std::move(answer.text));
                } else {
                    reply.reject(std::move(answer.text));
                }
            }});
        if (!handled) reply.reject("Command " + call.command + " not found");
    };
    desktop_start.on_menu_event = [](desktop::App& app, desktop::Window&, const std::string& item_id) {
        on_menu_event(app, item_id);
    };
    std::shared_ptr<RouterWindowRecords> records = records_in(*state);
    desktop_start.on_window_event = [state, records](desktop::Window& window, desktop::WindowEvent& event) {
        handle_window_event(window, event, *records, state->facts.data_folder / "settings.json");
    };
    desktop_start.on_run_event = [ending](desktop::App&, desktop::RunEvent event) {
        if (event == desktop::RunEvent::exit) on_run_end(*ending);
    };
    run_desktop(std::move(desktop_start));
    // Only reached when the application could not be built (the person has been told).
    return 0;
}

}  // namespace pellora::start
