/*
 * Opens the window of a router session and keeps the session's record in the application state,
 * under the window's label, until the session ends. Opening takes a number for the label, asks for
 * the window with the record's title, entry address and port, then moves the record into the
 * locked session map and returns the label with a JSON answer. Ending takes the record out of that
 * same map by label and destroys it.
 */
#include "router/router_window.hpp"

#include "json/writer.hpp"
#include "session/labels.hpp"
#include "state/app_state.hpp"

namespace pellora::router {
namespace {

// A number taken is used up even when the window then fails, so no label is ever given twice.
Result<std::string> take_window_label(state::AppState& state) {
    auto counter = state.router_counter.lock();
    if (!counter) return counter.failure();
    // The label gets the value from before the raise: a counter at 4 gives label number 4 and
    // stays at 5. The lock is held until the return, so two callers cannot read the same number.
    const std::uint32_t number = **counter;
    **counter = number + 1;
    return session::router_window_label(number);
}

std::string opened_answer(const std::string& window_label, const RouterSession& record,
                          const proxy::SessionStatus& status) {
    json::Writer out;
    out.begin_object();
    out.member("id", window_label);
    out.member("label", record.label);
    out.member("address", record.address);
    out.member("port", record.port);
    out.member("port_note", record.port_note);
    out.member("authority", record.authority);
    out.member("signin", RouterSession::signin);
    out.member("signin_error", record.signin_error);
    // The key is written in both cases, so a reader finds null rather than a missing member when
    // the session has no entry.
    out.key("entry_id");
    if (record.entry_id) {
        out.string(*record.entry_id);
    } else {
        out.null();
    }
    out.key("status");
    write_session_status(out, status);
    out.end_object();
    return out.take();
}

}  // namespace

std::string router_window_title(std::string_view label, std::string_view authority) {
    return std::string(label) + " - " + std::string(authority) + " - " + std::string(product_name);
}

Result<OpenedWindow> open_router_window(commands::Windows& windows, state::AppState& state, RouterSession record) {
    auto label = take_window_label(state);
    if (!label) return label.failure();

    commands::RouterWindowRequest request;
    request.label = *label;
    request.title = router_window_title(record.label, record.authority);
    request.entry_address = record.proxy.entry_address();
    request.proxy_port = record.proxy.port;
    request.lang = record.lang;
    if (auto opened = windows.open_router_window(request); !opened)
        return fail("cannot open the window: " + opened.error());

    // Built before the record is moved into the map below, since both the answer's fields and the
    // gate's snapshot are read from it.
    OpenedWindow answer{*label, opened_answer(*label, record, proxy::session_snapshot(*record.proxy.gate))};
    auto sessions = state.router_sessions.lock();
    if (!sessions) return sessions.failure();
    (*sessions)->insert_or_assign(*label, std::move(record));
    return answer;
}

void end_router_session(state::AppState& state, const std::string& window_label) {
    std::optional<RouterSession> ended;
    if (auto sessions = state.router_sessions.lock_unless_poisoned()) {
        auto found = (*sessions)->find(window_label);
        // A label without a record, such as one already ended, is left as it is.
        if (found == (*sessions)->end()) return;
        // Moved out before the erase, which would otherwise destroy the record while the lock is
        // still held.
        ended.emplace(std::move(found->second));
        (*sessions)->erase(found);
    }
    // The proxy stops here, after the lock was given back.
    ended.reset();
}

}  // namespace pellora::router
