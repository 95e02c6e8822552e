// The process's one web context: the persistent profile of the application's page, the asset scheme,
// the person's language and, in the test build only, automation.
#include <cstring>

#include "desktop/app_impl.hpp"
#include "desktop/automation.hpp"

namespace desktop {

namespace {

// "en_US.UTF-8" style names from the environment, as "en-US" codes, without "C" and "POSIX".
std::vector<std::string> system_languages() {
    std::vector<std::string> codes;
    for (const char* const* name = g_get_language_names(); *name; ++name) {
        std::string code = *name;
        if (code == "C" || code == "POSIX" || code.find_first_of(".@") != std::string::npos) continue;
        for (char& c : code)
            if (c == '_') c = '-';
        codes.push_back(code);
    }
    return codes;
}

// WebDriver asks for a view when its session starts (the launcher's, made at start) and for every
// window it opens later: those are made like router windows, without the bridge, so that tests can
// check what such a window can reach.
WebKitWebView* hand_out_view(WebKitAutomationSession*, gpointer data) {
    App& app = *static_cast<App*>(data);
    App::Impl& impl = app.internals();
    if (!impl.launcher_handed_out) {
        for (auto& [label, window] : impl.windows)
            if (window->has_bridge() && app.window(label)) {
                impl.launcher_handed_out = true;
                return window->web_view();
            }
    }
    WindowSpec window_spec;
    window_spec.label = "router-" + std::to_string(900 + ++impl.automation_windows);
    window_spec.title = app.context().product_name;
    window_spec.kind = PageKind::remote;
    window_spec.url = "about:blank";
    if (app.create_window(window_spec)) return nullptr;
    return app.window(window_spec.label)->web_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<App*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context().product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_view), app);
}

}  // namespace

std::optional<std::string> ensure_web_context(App& app, App::Impl& impl, const std::string& data_folder) {
    if (impl.web_context) {
        if (!data_folder.empty() && data_folder != impl.data_folder)
            return "a process has one web-view profile, already in " + impl.data_folder;
        return std::nullopt;
    }
    WebKitWebsiteDataManager* manager;
    if (data_folder.empty()) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        std::string cache = data_folder + "/cache";
        manager = webkit_website_data_manager_new("base-data-directory", data_folder.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
    }
    // The launcher's page never leaves its own scheme, and router pages go to the local proxy on
    // loopback: a system proxy has no business in either.
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    impl.web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    impl.data_folder = data_folder;

    webkit_web_context_register_uri_scheme(
        impl.web_context, "pellora",
        [](WebKitURISchemeRequest* request, gpointer data) { serve_asset(request, *static_cast<App*>(data)); }, &app,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "pellora");

    std::vector<std::string> languages = system_languages();
    if (!languages.empty()) {
        std::vector<const gchar*> list;
        for (const std::string& code : languages) list.push_back(code.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(impl.web_context, list.data());
    }

    if (automation_allowed()) {
        webkit_web_context_set_automation_allowed(impl.web_context, TRUE);
        g_signal_connect(impl.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
    }
    return std::nullopt;
}

}  // namespace desktop
