#pragma once
// The framework's private state, shared by its translation units.
#include <webkit2/webkit2.h>

#include <map>

#include "desktop/app.hpp"
#include "desktop/held_answers.hpp"

namespace desktop {

struct App::Impl {
    CommandHandler command_handler;
    SetupHook setup_hook;
    MenuHandler menu_handler;
    WindowEventHandler window_event_handler;
    TerminateHandler terminate_handler;
    LargeAnswerHook after_large_answer;
    std::string invoke_key;
    HeldAnswers held_answers;
    std::string bridge_script;

    // The process's one web context; its data manager is the persistent profile of the app's page.
    WebKitWebContext* web_context = nullptr;
    std::string data_folder;

    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    // Test build only: what WebDriver's session has been given so far.
    bool launcher_handed_out = false;
    int automation_windows = 0;

    int exit_code = 0;
    bool loop_running = false;
};

// Made in profile.cpp: the web context with its profile, asset scheme and (test build) automation.
std::optional<std::string> ensure_web_context(App& app, App::Impl& impl, const std::string& data_folder);

// Made in scheme.cpp: answers pellora://localhost/<key> from the asset table, or with an answer held for the page.
void serve_asset(WebKitURISchemeRequest* request, App& app);

// Made in bridge.cpp.
std::string make_bridge_script(const std::string& invoke_key);
void attach_bridge(App& app, App::Impl& impl, Window& window, WebKitUserContentManager* ucm);

// Made in file_chooser.cpp: the view's file inputs open this picker of ours.
void offer_file_picker(WebKitWebView* view, const FilePicker& picker);

// True when the address is one of the application's own pages.
bool is_app_page(const char* uri);

}  // namespace desktop
