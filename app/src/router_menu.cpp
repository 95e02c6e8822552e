#include "router_menu.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "commands/session_args.hpp"
#include "navpolicy/router_navigation.hpp"
#include "os/error.hpp"
#include "os/spawn.hpp"
#include "router/desktop_router_window.hpp"
#include "router/router_window.hpp"
#include "session/labels.hpp"
#include "state/app_state.hpp"

namespace pellora {

namespace {

constexpr std::string_view window_closed = "that window is closed";

// What a further window takes from its session's record, copied while the sessions' lock is held.
struct ExtraWindowPlan {
    std::string label;
    std::string title;
    std::uint16_t proxy_port = 0;
    std::string lang;
};

Result<ExtraWindowPlan> count_extra_window(state::AppState& state, std::string_view session_label) {
    auto sessions = state.router_sessions.lock();
    if (!sessions) return sessions.failure();
    auto found = (*sessions)->find(std::string(session_label));
    if (found == (*sessions)->end()) return fail(window_closed);
    router::RouterSession& record = found->second;
    // The count stays raised even when the window then cannot be made: no label is given twice.
    const std::uint32_t number = ++record.extra_windows;
    return ExtraWindowPlan{session::extra_window_label(session_label, number),
                           router::router_window_title(record.label, record.authority), record.proxy.port,
                           record.lang};
}

}  // namespace

desktop::Menu build_window_menu(bool indonesian, const std::string& label) {
    const std::string code = indonesian ? "id" : "en";
    desktop::Menu menu;
    menu.text = indonesian ? "Aplikasi" : "App";
    menu.items.push_back({std::string(new_launcher_prefix) + code, indonesian ? "Pellora baru" : "New Pellora",
                          "<Control>n"});
    menu.items.push_back({std::string(open_window_prefix) + label,
                          indonesian ? "Buka di jendela baru" : "Open in new window", ""});
    return menu;
}

void start_new_session(const std::optional<std::filesystem::path>& executable, std::string_view language) {
    const std::string code = language == "id" ? "id" : "en";
    if (!executable) {
        // Read once at start and not found then; ask again only for the system's reason.
        std::error_code error;
        (void)std::filesystem::read_symlink("/proc/self/exe", error);
        std::fprintf(stderr, "New Pellora: where this exe is is unknown: %s\n",
                     os::error_text(error ? error.value() : ENOENT).c_str());
        return;
    }
    auto started = os::spawn_detached(*executable, commands::session_args(code), std::nullopt);
    if (!started) std::fprintf(stderr, "New Pellora: cannot start a new session: %s\n", started.error().c_str());
}

MenuChoice read_menu_choice(std::string_view item_id) {
    if (item_id.starts_with(new_launcher_prefix))
        return {MenuChoice::new_session, std::string(item_id.substr(new_launcher_prefix.size()))};
    if (item_id.starts_with(open_window_prefix))
        return {MenuChoice::open_window, std::string(item_id.substr(open_window_prefix.size()))};
    return {};
}

Result<FurtherWindow> further_window_spec(desktop::App& app, state::AppState& state, const std::string& source_label) {
    // A window opened from a further window is a sibling, never a window of a window.
    const std::string_view session_label = session::session_label_of(source_label);
    desktop::Window* source = app.window(source_label);
    if (!source) return fail(window_closed);
    auto plan = count_extra_window(state, session_label);
    if (!plan) return plan.failure();
    desktop::Size size = source->inner_size();
    if (size.width <= 0 || size.height <= 0) size = {1280, 860};
    desktop::WindowSpec window_spec =
        router::router_window_spec(app, state, plan->label, plan->title, plan->lang, plan->proxy_port);
    window_spec.inner_size = size;
    // The same profile as the source's page, so the further window carries the session's cookie; the system
    // chooses where it goes.
    window_spec.joins_profile_of = source_label;
    return FurtherWindow{std::move(window_spec), plan->proxy_port};
}

Result<void> open_extra_window(desktop::App& app, state::AppState& state, const std::string& source_label) {
    desktop::Window* source = app.window(source_label);
    if (!source) return fail(window_closed);
    const std::string address = source->uri();
    auto further = further_window_spec(app, state, source_label);
    if (!further) return further.failure();
    // Only a page of the session's own proxy opens again; the blank page or anything else does not.
    if (address == "about:blank" ||
        navpolicy::on_navigation(further->proxy_port, address) != navpolicy::Verdict::allow)
        return fail(window_closed);
    if (auto failed = app.create_window(further->window_spec)) return fail("cannot open the window: " + *failed);
    desktop::Window* window = app.window(further->window_spec.label);
    if (!window) return fail(window_closed);
    window->navigate(address);
    return ok();
}

void on_menu_event(desktop::App& app, const std::string& item_id) {
    const MenuChoice choice = read_menu_choice(item_id);
    switch (choice.kind) {
        case MenuChoice::new_session:
            start_new_session(app.state<state::AppState>().facts.executable, choice.value);
            return;
        case MenuChoice::open_window:
            if (auto opened = open_extra_window(app, app.state<state::AppState>(), choice.value); !opened)
                std::fprintf(stderr, "Open in new window: %s\n", opened.error().c_str());
            return;
        case MenuChoice::nothing:
            return;
    }
}

}  // namespace pellora
