#include "windows/router_windows.hpp"

#include <cstdio>
#include <future>
#include <optional>
#include <utility>

#include "commands/router_window.hpp"
#include "navpolicy/router_navigation.hpp"
#include "new_session/start.hpp"
#include "router_open/labels.hpp"
#include "state/app_state.hpp"
#include "windows/router_menu.hpp"
#include "windows/router_view.hpp"

namespace pellora::windows {
namespace {

// The inner size of a router window that has no saved place, and of a further window whose source has none.
constexpr desktop::Size default_inner_size{1280, 860};
constexpr desktop::Size least_inner_size{720, 480};

constexpr std::string_view window_closed = "that window is closed";

// Runs the work on the event loop's thread and gives its result to this one.
template <typename Work>
auto on_event_loop(Work work) -> decltype(work()) {
    std::promise<decltype(work())> done;
    auto result = done.get_future();
    desktop::App::run_on_main([&work, &done] { done.set_value(work()); });
    return result.get();
}

// What a further window takes from its session's record, copied while the sessions' lock is held.
struct ExtraWindowPlan {
    std::string label;
    std::string title;
    std::uint16_t proxy_port = 0;
    said::Language language = said::Language::english;
};

Result<ExtraWindowPlan> count_extra_window(state::AppState& state, std::string_view session_label) {
    auto sessions = state.router_sessions.lock();
    if (!sessions) return sessions.failure();
    auto found = (*sessions)->find(std::string(session_label));
    if (found == (*sessions)->end()) return fail(window_closed);
    ports::RouterSession& record = found->second;
    // The count stays raised even when the window then cannot be made: no label is given twice.
    const std::uint32_t number = ++record.extra_windows;
    return ExtraWindowPlan{router_open::extra_window_label(session_label, number),
                           commands::router_window_title(record.label, record.authority), record.proxy.port,
                           record.language};
}

}  // namespace

desktop::WindowSpec router_window_spec(desktop::App& app, state::AppState& state, const std::string& window_label,
                                       const std::string& title, said::Language language, std::uint16_t proxy_port) {
    desktop::WindowSpec window_spec;
    window_spec.label = window_label;
    window_spec.title = title;
    window_spec.kind = desktop::PageKind::remote;
    window_spec.url = "about:blank";
    window_spec.inner_size = default_inner_size;
    window_spec.min_inner_size = least_inner_size;
    window_spec.menus = {build_window_menu(language, window_label)};
    window_spec.allow_navigation = router_navigation_rule(proxy_port);
    window_spec.on_new_window = [&app, &state, window_label](const std::string&) -> std::optional<desktop::WindowSpec> {
        auto further = further_window_spec(app, state, window_label);
        if (!further) {
            std::fprintf(stderr, "router window: new window: %s\n", further.error().c_str());
            return std::nullopt;
        }
        return std::move(further->window_spec);
    };
    const std::optional<std::filesystem::path> executable = state.facts.executable;
    window_spec.on_key_press = [executable, language](const desktop::KeyPress& key) {
        // Shift is not looked at, and each repeat of a held key counts as a press.
        if (!key.control || key.letter != U'n') return false;
        new_session::start(executable, language);
        return true;
    };
    return window_spec;
}

Result<void> create_router_window(desktop::App& app, state::AppState& state,
                                  const ports::RouterWindowRequest& request) {
    std::optional<std::string> error = on_event_loop([&]() -> std::optional<std::string> {
        desktop::WindowSpec window_spec =
            router_window_spec(app, state, request.label, request.title, request.language, request.proxy_port);
        if (request.placement) {
            // The saved size is an outer size: made as the inner size, then corrected once the frame is known.
            window_spec.inner_size = {static_cast<int>(request.placement->w), static_cast<int>(request.placement->h)};
            window_spec.position = desktop::Point{request.placement->x, request.placement->y};
        }
        if (auto failed = app.create_window(window_spec)) return failed;
        desktop::Window* window = app.window(request.label);
        if (!window) return "the window went away";
        if (request.placement) correct_outer_size(*window, request.placement->w, request.placement->h);
        // Only a window that exists, configured, is sent to the proxy's entry address.
        window->navigate(request.entry_address);
        return std::nullopt;
    });
    if (error) return fail(std::move(*error));
    return ok();
}

std::vector<place::Screen> list_screens(desktop::App& app) {
    return on_event_loop([&] { return screens_of(app); });
}

Result<FurtherWindow> further_window_spec(desktop::App& app, state::AppState& state, const std::string& source_label) {
    // A window opened from a further window is a sibling, never a window of a window.
    const std::string_view session_label = router_open::session_label_of(source_label);
    desktop::Window* source = app.window(source_label);
    if (!source) return fail(window_closed);
    auto plan = count_extra_window(state, session_label);
    if (!plan) return plan.failure();
    desktop::Size size = source->inner_size();
    if (size.width <= 0 || size.height <= 0) size = default_inner_size;
    desktop::WindowSpec window_spec =
        router_window_spec(app, state, plan->label, plan->title, plan->language, plan->proxy_port);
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
    if (address == "about:blank" || navpolicy::on_navigation(further->proxy_port, address) != navpolicy::Verdict::allow)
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
            new_session::start(app.state<state::AppState>().facts.executable, said::language_of(choice.value));
            return;
        case MenuChoice::open_window:
            if (auto opened = open_extra_window(app, app.state<state::AppState>(), choice.value); !opened)
                std::fprintf(stderr, "Open in new window: %s\n", opened.error().c_str());
            return;
        case MenuChoice::nothing: return;
    }
}

}  // namespace pellora::windows
