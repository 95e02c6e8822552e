#pragma once
// A small web-view application framework on GTK 3 and WebKitGTK: windows by label, the application's
// own page served from memory, a bridge from that page to native commands, window and menu events.
// It knows nothing of what the commands do.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "desktop/context.hpp"
#include "desktop/reply.hpp"
#include "desktop/window.hpp"

namespace desktop {

// The origin of the application's own pages.
inline constexpr const char* app_origin = "pellora://localhost";

// Ends the process with this code once the loop is done or a start has failed. The runtime's threads and those of
// the router sessions may still be at work then (a connection sealing a record, an update check judging its
// manifest), so the program's static objects are not destroyed under them and no clean-up at exit runs: only
// what waits in the standard streams is flushed. The writes the end waits for are done before the loop ends. The web
// engine's helper processes end first (end_web_helpers), so that nothing of the program writes into its data folder
// once it has ended.
[[noreturn]] void end_process(int code);

// Closes the connections to the web engine's helper processes that this process started, and waits (a few seconds
// at most) for them to end; they write what they still hold into the web-view profile before they do.
void end_web_helpers();

class App;

// One call of a command from a page, after the framework admitted it.
struct Call {
    std::string window;     // label of the calling window
    std::string command;    // the name as the page gave it
    std::string args_json;  // the argument value as JSON text
};

enum class RunEvent { ready, exit };

// The call is the handler's from then on, its arguments with it: a large one (a file the page read) is handed over,
// not copied, and whatever of a password it carries is the handler's to wipe.
using CommandHandler = std::function<void(App&, Call, Reply)>;
using SetupHook = std::function<std::optional<std::string>(App&)>;  // an error text, or nothing
using MenuHandler = std::function<void(App&, Window&, const std::string& item_id)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunCallback = std::function<void(App&, RunEvent)>;
// The system asked the process to end (SIGTERM, SIGINT or SIGHUP); called on the loop's thread, never inside a
// signal handler.
using TerminateHandler = std::function<void(App&)>;
// An answer of megabytes was read by its page (or let go unread) and its text is freed; called on the loop's
// thread, which it must not hold up. What the process does with the memory thus freed is the application's affair.
using LargeAnswerHook = std::function<void()>;

// Collects the registrations; build() turns them and the context into the application.
class Builder {
public:
    Builder();

    // One value of any type, owned by the application from then on and reachable through App::state.
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        states_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
        return *this;
    }
    Builder& on_command(CommandHandler handler);
    Builder& setup(SetupHook hook);
    Builder& on_menu_event(MenuHandler handler);
    Builder& on_window_event(WindowEventHandler handler);
    // Without one, SIGTERM, SIGINT and SIGHUP end the process as the system's defaults do.
    Builder& on_terminate(TerminateHandler handler);
    Builder& after_large_answer(LargeAnswerHook hook);

    // Fails with the framework's own words when no invoke key could be drawn or no display opened.
    std::unique_ptr<App> build(Context context, std::string& error);

private:
    friend class App;
    std::optional<std::string> invoke_key_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    CommandHandler command_handler_;
    SetupHook setup_hook_;
    MenuHandler menu_handler_;
    WindowEventHandler window_event_handler_;
    TerminateHandler terminate_handler_;
    LargeAnswerHook large_answer_hook_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the setup hook once the loop is ready, then the loop until exit(); never returns.
    [[noreturn]] void run(RunCallback callback);

    // Ends the loop; the process then ends with this code.
    void exit(int code);

    template <typename T>
    T& state() {
        return *static_cast<T*>(states_.at(std::type_index(typeid(T))).get());
    }

    const Context& context() const { return context_; }

    // Creates a window; an error text when the label is taken or the web view cannot be made.
    std::optional<std::string> create_window(const WindowSpec& window_spec);
    Window* window(std::string_view label);
    std::vector<std::string> window_labels() const;
    std::vector<Monitor> monitors() const;

    // Sends an event to the page of a window that has the bridge; false when there is none.
    bool emit(std::string_view label, const std::string& event, const std::string& payload_json);

    // Runs work on the loop's thread (where every window operation must happen).
    static void run_on_main(std::function<void()> work);

    struct Impl;
    // The framework's own state; opaque outside desktop/.
    Impl& internals() { return *impl_; }

private:
    friend class Builder;
    friend class Window;
    App(Builder&& builder, Context context);

    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    Context context_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
