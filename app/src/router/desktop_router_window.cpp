#include "router/desktop_router_window.hpp"

#include <cstdio>
#include <future>
#include <utility>

#include "router_menu.hpp"
#include "router_view.hpp"
#include "state/app_state.hpp"

namespace pellora::router {
namespace {

constexpr desktop::Size default_inner_size{1280, 860};
constexpr desktop::Size least_inner_size{720, 480};

// Runs the work on the event loop's thread and gives its result to this one.
template <typename Work>
auto on_event_loop(Work work) -> decltype(work()) {
    std::promise<decltype(work())> done;
    auto result = done.get_future();
    desktop::App::run_on_main([&work, &done] { done.set_value(work()); });
    return result.get();
}

}  // namespace

desktop::WindowSpec router_window_spec(desktop::App& app, state::AppState& state, const std::string& window_label,
                                       const std::string& title, std::string_view lang, std::uint16_t proxy_port) {
    desktop::WindowSpec window_spec;
    window_spec.label = window_label;
    window_spec.title = title;
    window_spec.kind = desktop::PageKind::remote;
    window_spec.url = "about:blank";
    window_spec.inner_size = default_inner_size;
    window_spec.min_inner_size = least_inner_size;
    window_spec.menus = {build_window_menu(lang == "id", window_label)};
    window_spec.allow_navigation = router_navigation_rule(proxy_port);
    window_spec.on_new_window = [&app, &state, window_label](const std::string&) -> std::optional<desktop::WindowSpec> {
        auto further = further_window_spec(app, state, window_label);
        if (!further) {
            std::fprintf(stderr, "router window: new window: %s\n", further.error().c_str());
            return std::nullopt;
        }
        return std::move(further->window_spec);
    };
    const std::string code = lang == "id" ? "id" : "en";
    const std::optional<std::filesystem::path> executable = state.facts.executable;
    window_spec.on_key_press = [executable, code](const desktop::KeyPress& key) {
        // Shift is not looked at, and each repeat of a held key counts as a press.
        if (!key.control || key.letter != U'n') return false;
        start_new_session(executable, code);
        return true;
    };
    return window_spec;
}

Result<void> create_router_window(desktop::App& app, state::AppState& state, const commands::RouterWindowRequest& request) {
    std::optional<std::string> error = on_event_loop([&]() -> std::optional<std::string> {
        desktop::WindowSpec window_spec =
            router_window_spec(app, state, request.label, request.title, request.lang, request.proxy_port);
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

}  // namespace pellora::router
