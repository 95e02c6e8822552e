#include "router/desktop_router_window.hpp"

#include <future>
#include <optional>
#include <string>

#include "desktop/app.hpp"

namespace pellora::router {

bool router_window_may_load(std::uint16_t proxy_port, std::string_view uri) {
    if (uri == "about:blank") return true;
    const std::string origin = "http://127.0.0.1:" + std::to_string(proxy_port);
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

Result<void> create_router_window(desktop::App& app, const commands::RouterWindowRequest& request) {
    std::promise<std::optional<std::string>> made;
    auto made_future = made.get_future();
    desktop::App::run_on_main([&app, &request, &made] {
        desktop::WindowSpec window_spec;
        window_spec.label = request.label;
        window_spec.title = request.title;
        window_spec.kind = desktop::PageKind::remote;
        window_spec.url = "about:blank";
        window_spec.inner_size = desktop::Size{1280, 860};
        window_spec.min_inner_size = desktop::Size{720, 480};
        const std::uint16_t port = request.proxy_port;
        window_spec.allow_navigation = [port](const std::string& uri, bool new_window) {
            return !new_window && router_window_may_load(port, uri);
        };
        std::optional<std::string> error = app.create_window(window_spec);
        // Only a window that exists, configured, is sent to the proxy's entry address.
        if (!error) {
            if (desktop::Window* window = app.window(request.label)) {
                window->navigate(request.entry_address);
            } else {
                error = "the window went away";
            }
        }
        made.set_value(std::move(error));
    });
    if (auto error = made_future.get()) return fail(std::move(*error));
    return ok();
}

}  // namespace pellora::router
