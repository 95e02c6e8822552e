#include "windows/session_watcher.hpp"

#include <glib.h>

#include <memory>

#include "json/writer.hpp"
#include "ports/windows.hpp"
#include "proxy/session.hpp"
#include "state/app_state.hpp"

namespace pellora::windows {

namespace {

constexpr guint check_interval_ms = 500;

struct Watch {
    desktop::App& app;
    state::AppState& state;
    std::string window_label;
};

void report_end(desktop::App& app, const std::string& window_label, const EndedSession& ended) {
    if (desktop::Window* launcher = app.window(ports::launcher_label)) {
        launcher->show();
        launcher->unminimize();
        launcher->focus();
        // Only the launcher's page listens; router windows have no bridge to hear it.
        (void)app.emit(ports::launcher_label, "session-ended", session_ended_payload(ended));
    }
    // The same request as the person's close button, so the window's placement is kept and its record goes.
    if (desktop::Window* window = app.window(window_label)) window->close();
}

gboolean check(gpointer data) {
    auto& watch = *static_cast<Watch*>(data);
    const SessionLook found = look_at_session(watch.state, watch.window_label);
    if (std::holds_alternative<StillOpen>(found)) return G_SOURCE_CONTINUE;
    if (const auto* ended = std::get_if<EndedSession>(&found)) report_end(watch.app, watch.window_label, *ended);
    return G_SOURCE_REMOVE;
}

}  // namespace

std::string session_ended_payload(const EndedSession& ended) {
    json::Writer out;
    out.begin_object();
    out.member("why", ended.why);
    out.member("address", ended.address);
    out.member("user", ended.user);
    out.member("label", ended.label);
    out.member("entry_id", ended.entry_id);
    out.end_object();
    return out.take();
}

SessionLook look_at_session(state::AppState& state, const std::string& window_label) {
    auto sessions = state.router_sessions.lock_unless_poisoned();
    if (!sessions) return Gone{};
    auto found = (*sessions)->find(window_label);
    if (found == (*sessions)->end()) return Gone{};
    const ports::RouterSession& record = found->second;
    // The lock order: the sessions, then inside the snapshot the gate's state, then its cookie jar.
    std::optional<std::string> ended = proxy::session_snapshot(*record.proxy.gate).ended;
    if (!ended) return StillOpen{};
    return EndedSession{std::move(*ended), record.address, record.user, record.label, record.entry_id};
}

void watch_session(desktop::App& app, state::AppState& state, std::string window_label) {
    auto* watch = new Watch{app, state, std::move(window_label)};
    // The timer lives on the loop's own context, so every look and every window call happens there.
    desktop::App::run_on_main([watch] {
        g_timeout_add_full(G_PRIORITY_DEFAULT, check_interval_ms, check, watch,
                           [](gpointer data) { delete static_cast<Watch*>(data); });
    });
}

}  // namespace pellora::windows
