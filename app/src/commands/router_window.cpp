/*
 * Turns a session record into an open window and an entry in the shared session map. The request
 * is filled from the record and from the place saved for its device; once the window is open, the
 * answer is written, the record is moved into the map and the watcher is started, in that order.
 * The label counter and the session map have a lock each, and neither is held while the window
 * opens.
 */
#include "commands/router_window.hpp"

#include "config/identity.hpp"
#include "json/writer.hpp"
#include "place/fit_place.hpp"
#include "router_open/labels.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {
namespace {

// A number taken is used up even when the window then fails, so no label is ever given twice.
Result<std::string> take_window_label(state::AppState& state) {
    // Read and advanced under one lock, so two openings at the same time cannot get the same
    // number.
    auto counter = state.router_counter.lock();
    if (!counter) return counter.failure();
    const std::uint32_t number = **counter;
    **counter = number + 1;
    return router_open::router_window_label(number);
}

std::string opened_answer(const std::string& window_label, const ports::RouterSession& record,
                          const proxy::SessionStatus& status) {
    json::Writer out;
    out.begin_object();
    // The answer's id is the window's label, such as router-1; its label is the record's, such as
    // Office.
    out.member("id", window_label);
    out.member("label", record.label);
    out.member("address", record.address);
    out.member("port", record.port);
    out.member("port_note", record.port_note);
    out.member("authority", record.authority);
    out.member("signin", ports::RouterSession::signin);
    out.member("signin_error", record.signin_error);
    out.member("entry_id", record.entry_id);
    out.key("status");
    ports::write_session_status(out, status);
    out.end_object();
    return out.take();
}

// The place the person last left a window of this device in, fitted to the monitors there are now. A
// settings.json that cannot be read, or holds nothing under the key, gives none; nothing is reported.
std::optional<place::Frame> saved_placement(ports::Windows& windows, const state::AppState& state,
                                            const std::string& placement_key) {
    // Read from the file rather than from the settings held in the state, so a place written there
    // since they were loaded counts too.
    auto settings = settings::read_settings(state.facts.data_folder / "settings.json");
    if (!settings) return std::nullopt;
    auto saved = settings->windows.find(placement_key);
    if (saved == settings->windows.end()) return std::nullopt;
    return place::fit_place(saved->second, windows.screens());
}

}  // namespace

std::string router_window_title(std::string_view label, std::string_view authority) {
    return std::string(label) + " - " + std::string(authority) + " - " + std::string(config::product_name);
}

Result<OpenedWindow> open_router_window(ports::Windows& windows, state::AppState& state, ports::RouterSession record) {
    auto label = take_window_label(state);
    if (!label) return label.failure();

    ports::RouterWindowRequest request;
    request.label = *label;
    request.title = router_window_title(record.label, record.authority);
    request.entry_address = record.proxy.entry_address();
    request.proxy_port = record.proxy.port;
    request.language = record.language;
    request.placement = saved_placement(windows, state, record.placement_key);
    if (auto opened = windows.open_router_window(request); !opened)
        return fail("cannot open the window: " + opened.error());
    // Without a fitted placement the record keeps the place it came with.
    if (request.placement) record.place = request.placement;

    // Written while the record is still whole, as it is moved away below. The status is a
    // snapshot: later changes at the gate do not reach this answer.
    OpenedWindow answer{*label, opened_answer(*label, record, proxy::session_snapshot(*record.proxy.gate))};
    {
        // The lock ends with this block, before the watcher is told of the label, so looking the
        // session up does not have to wait for this call.
        auto sessions = state.router_sessions.lock();
        if (!sessions) return sessions.failure();
        (*sessions)->insert_or_assign(*label, std::move(record));
    }
    windows.watch_router_session(*label);
    return answer;
}

}  // namespace pellora::commands
