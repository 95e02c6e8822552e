#include "commands/open_router.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "addr/address.hpp"
#include "commands/helpers.hpp"
#include "commands/pin_store_changes.hpp"
#include "commands/resolve_mac.hpp"
#include "commands/stores.hpp"
#include "connection/device_connection.hpp"
#include "by_mac/link_target.hpp"
#include "pin/pin_keys.hpp"
#include "pin/verdict.hpp"
#include "proxy/session.hpp"
#include "commands/entry_credentials.hpp"
#include "ports/router_session.hpp"
#include "commands/router_window.hpp"
#include "runtime/runtime.hpp"
#include "said/language.hpp"
#include "said/said.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "text/white_space.hpp"
#include "trust/pin_changes.hpp"
#include "trust/update_pins.hpp"

namespace pellora::commands {
namespace {

namespace net = boost::asio;

// What the address road learnt of the device before anything but a handshake was sent to it.
struct CheckedDevice {
    std::string host;
    pin::KeyPlace place;
    pin::Seen seen;
    pin::verdict::Match match;
};

Result<pin::Verdict> judge(state::AppState& state, const pin::KeyPlace& place, const pin::Seen& seen) {
    auto store = read_store(state.pins, pins_unread_see_about);
    if (!store) return store.failure();
    return pin::judge_key(store->pins, place, seen);
}

bool typed_password(const router_open::Open& req) { return req.password && !req.password->empty(); }

// Only a match goes on; every other verdict is refused before any login is looked at.
Result<pin::verdict::Match> match_of(const pin::Verdict& verdict, const router_open::Open& req) {
    if (const auto* match = std::get_if<pin::verdict::Match>(&verdict)) return *match;
    // The key is pinned for the address, not for the saved device: the device is known, but its kept password
    // does not go to it.
    if (const auto* first = std::get_if<pin::verdict::First>(&verdict);
        first && first->known_here && req.entry_id && !typed_password(req))
        return fail(said::kept_password_not_its_key);
    if (std::holds_alternative<pin::verdict::Changed>(verdict)) return fail(said::key_changed_nothing_sent);
    if (std::holds_alternative<pin::verdict::OtherEntry>(verdict)) return fail(said::kept_password_not_its_key);
    return fail(said::not_pinned_yet);
}

// The certificate over an unchanged key is written before the login is settled, so it stays even when the
// command refuses afterwards.
Result<void> refresh_certificate(state::AppState& state, const pin::KeyPlace& place, const pin::Seen& seen) {
    return change_pins<void>(state, ok(), [&](pin::Pins& held) -> Result<void> {
        trust::refresh_pin_cert(held, place, seen);
        return ok();
    });
}

net::awaitable<Result<CheckedDevice>> check_device(state::AppState& state, const router_open::Open& req) {
    auto parsed = addr::parse_address(req.address);
    if (!parsed) co_return parsed.failure();
    CheckedDevice device;
    device.host = parsed->host;
    device.place.key = pin::pin_key(device.host, req.port);
    auto ids = state_lookup_busy(state, device.host);
    if (!ids) co_return ids.failure();
    device.place.entry_ids = std::move(*ids);
    device.place.entry = req.entry_id;
    device.place.port = req.port;

    auto seen = co_await connection::take_seen(device.host, req.port);
    if (const auto* failure = std::get_if<connection::ConnectFailure>(&seen)) co_return fail(failure->text());
    device.seen = std::get<pin::Seen>(std::move(seen));

    auto verdict = judge(state, device.place, device.seen);
    if (!verdict) co_return verdict.failure();
    auto match = match_of(*verdict, req);
    if (!match) co_return match.failure();
    device.match = *match;
    if (device.match.cert_differs) {
        if (auto refreshed = refresh_certificate(state, device.place, device.seen); !refreshed)
            co_return refreshed.failure();
    }
    co_return device;
}

// A typed password wins; else a saved entry's kept password, and on the address road only when the key
// matched the pin of that very entry. The kept password is looked up on the blocking pool: the credential
// store may wait for the person to answer its unlock prompt.
net::awaitable<Result<std::optional<proxy::Login>>> settle_login(const Caller& caller, state::AppState& state,
                                                                 const router_open::Open& req,
                                                                 std::optional<pin::verdict::Match> match) {
    std::optional<proxy::Login> login;
    if (typed_password(req)) {
        login = proxy::Login{req.user, req.password->copy()};
    } else if (req.entry_id) {
        if (match && match->entry != req.entry_id) co_return fail(said::kept_password_not_its_key);
        auto kept = co_await caller.runtime.blocking(
            [&] { return std::optional(resolve_entry_credentials(state, *req.entry_id)); });
        if (!*kept) co_return kept->failure();
        login = std::move(**kept);
    }
    if (!login || login->password.empty() || text::trim_white_space(login->user).empty())
        co_return fail(said::type_login_first);
    co_return login;
}

std::string display_name(const router_open::Open& req, const std::string& fallback) {
    const std::string_view typed = text::trim_white_space(req.label);
    return typed.empty() ? fallback : std::string(typed);
}

// Remembers the port only when it changes what settings.json holds; a failed write is not the person's concern
// once the window is open. The settings in memory take the port only once the file holds it.
Result<void> remember_opened_port(state::AppState& state, const std::string& host, std::uint16_t port) {
    auto settings = state.settings.lock();
    if (!settings) return settings.failure();
    // A write job, so that the end of the process never cuts it in half; once the process is ending, the file
    // is left as it is.
    auto writing = state.write_jobs.begin();
    if (!writing) return ok();
    settings::Settings remembered = **settings;
    if (settings::remember_port(remembered, host, port) &&
        settings::write_settings(state.facts.data_folder / "settings.json", remembered))
        **settings = std::move(remembered);
    return ok();
}

// The end both roads share: the proxy, the sign-in through it, the window.
net::awaitable<Outcome> open_signed_in(const Caller& caller, state::AppState& state, const router_open::Open& req,
                                       proxy::RouterTarget target, std::string placement_key) {
    const std::string user = target.credentials ? target.credentials->user : std::string();
    const std::string name = target.label;
    const std::string authority = target.authority;
    auto started = proxy::start_local_proxy(caller.runtime.executor(), std::move(target), caller.runtime.loops());
    if (auto* error = std::get_if<std::string>(&started)) co_return fail("cannot start the local proxy: " + *error);
    proxy::ProxyHandle handle = std::get<proxy::ProxyHandle>(std::move(started));

    // A sign-in that does not succeed leaves with the handle, which stops the proxy: no window opens.
    const proxy::SignInOutcome signed_in = co_await proxy::sign_in(handle.gate, false);
    if (auto refusal = proxy::sign_in_texts(signed_in)) co_return fail(std::move(*refusal));

    ports::RouterSession record{
        .label = name,
        .address = std::string(text::trim_white_space(req.address)),
        .port_note = req.port_note,
        .authority = authority,
        .proxy = std::move(handle),
        .user = user,
        .placement_key = std::move(placement_key),
        .language = said::language_of(req.lang),
        .signin_error = {},
        .entry_id = req.entry_id,
        .place = {},
        .extra_windows = 0,
        .port = req.port,
    };
    // The window is made on the event loop's thread; this waits for it away from the task workers.
    auto opened = co_await caller.runtime.blocking(
        [&] { return std::optional(open_router_window(caller.windows, state, std::move(record))); });
    if (!*opened) co_return opened->failure();
    co_return JsonText{std::move((*opened)->answer)};
}

net::awaitable<Outcome> open_by_address(const Caller& caller, state::AppState& state, const router_open::Open& req) {
    auto device = co_await check_device(state, req);
    if (!device) co_return device.failure();
    auto login = co_await settle_login(caller, state, req, device->match);
    if (!login) co_return login.failure();

    proxy::RouterTarget target;
    target.host = device->host;
    target.authority = pin::authority_of(device->host, req.port);
    target.expected_key = device->seen.spki;
    target.label = display_name(req, target.authority);
    target.credentials = std::move(*login);
    target.port = req.port;
    target.language = said::language_of(req.lang);

    Outcome opened = co_await open_signed_in(caller, state, req, std::move(target), "key:" + device->seen.spki);
    if (!opened) co_return opened;
    if (auto remembered = remember_opened_port(state, device->host, req.port); !remembered)
        co_return remembered.failure();
    co_return opened;
}

// By MAC the device is trusted through the key it vouches for with its device key, so only a verified device
// is opened, and nothing of this road is remembered in the settings.
net::awaitable<Outcome> open_by_mac(const Caller& caller, state::AppState& state, const router_open::Open& req) {
    auto sighting = co_await resolve_mac(caller.runtime, state, *req.mac);
    if (!sighting) co_return sighting.failure();
    const BeforeKeyCheck verified_only = [](const by_mac::LinkTarget& device) -> Result<bool> {
        if (auto refusal = by_mac::binding_refusal(device.unit.binding, false)) return fail(std::move(*refusal));
        return true;
    };
    // Refused before any kept password is looked up.
    if (auto refused = verified_only(sighting->target); !refused) co_return refused.failure();
    auto login = co_await settle_login(caller, state, req, std::nullopt);
    if (!login) co_return login.failure();

    // A device asked again after a failed check must be verified still, under the key it vouches for now.
    auto checked = co_await check_vouched_key(caller.runtime, state, *req.mac, std::move(*sighting), verified_only);
    if (!checked) co_return checked.failure();
    const by_mac::LinkTarget& device = checked->target;
    const std::string name = display_name(req, device.unit.hostname.empty() ? device.mac : device.unit.hostname);
    auto target = by_mac::link_local_target(device, std::move(*login), name, said::language_of(req.lang));
    if (!target) co_return target.failure();
    co_return co_await open_signed_in(caller, state, req, std::move(*target), "serial:" + device.unit.serial);
}

}  // namespace

net::awaitable<Outcome> open_router(const Caller& caller, state::AppState& state, router_open::Open req) {
    if (router_open::wants_mac_road(req)) co_return co_await open_by_mac(caller, state, req);
    co_return co_await open_by_address(caller, state, req);
}

}  // namespace pellora::commands
