/*
 * Probes a device's key, pins it once accepted, and lists or forgets pins. probe searches the
 * ports and judges the key it sees against the pin store, changing nothing there; trust connects
 * again and pins only if the device still presents the key named by the caller. Both finish their
 * network waits before they take the pin store, and remembered_port gives back its lock before the
 * search begins. Pins are changed through change_pins, while probe and pins_list read them under
 * the store's lock.
 */
#include "commands/trust_commands.hpp"

#include "addr/address.hpp"
#include "book/book.hpp"
#include "commands/helpers.hpp"
#include "commands/pin_store_changes.hpp"
#include "commands/stores.hpp"
#include "connection/device_connection.hpp"
#include "pin/pin_keys.hpp"
#include "pin/verdict.hpp"
#include "said/said.hpp"
#include "text/ascii.hpp"
#include "trust/known_units.hpp"
#include "trust/pin_json.hpp"
#include "trust/probe.hpp"
#include "trust/update_pins.hpp"

namespace pellora::commands {

namespace {

// An unknown host gives an empty optional, and a failure means only that the lock was refused.
// Names are looked up in lower case, so "Router.LAN" finds the port kept under "router.lan".
Result<std::optional<std::uint16_t>> remembered_port(state::AppState& state, const std::string& host) {
    auto settings = state.settings.lock();
    if (!settings) return settings.failure();
    const auto& ports = (*settings)->last_ports;
    auto found = ports.find(text::ascii_lower(host));
    if (found == ports.end()) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{found->second};
}

}  // namespace

boost::asio::awaitable<Outcome> probe(const Caller&, state::AppState& state, std::string address,
                                      std::optional<std::string> entry_id) {
    auto parsed = addr::parse_address(address);
    if (!parsed) co_return parsed.failure();
    const std::string host = parsed->host;

    auto remembered = remembered_port(state, host);
    if (!remembered) co_return remembered.failure();
    auto search = co_await trust::search_ports(host, trust::ports_to_try(parsed->port, *remembered));
    if (!search) co_return search.failure();
    // No port answering is a result, not a failure: the record goes out without a verdict, and the
    // pin store is not needed.
    if (!search->answer) co_return JsonText{trust::probe_record_json(host, *search, std::nullopt)};

    const std::uint16_t port = search->answer->port;
    auto ids = state_lookup_busy(state, host);
    if (!ids) co_return ids.failure();
    std::optional<pin::Verdict> verdict;
    {
        // An unread store refuses the call, since a key judged without the pins would look like
        // one never pinned.
        auto store = read_store(state.pins, pins_unread_see_about);
        if (!store) co_return store.failure();
        verdict = pin::judge_key(store->pins, pin::KeyPlace{pin::pin_key(host, port), std::move(*ids), entry_id, port},
                                 search->answer->seen);
    }
    co_return JsonText{trust::probe_record_json(host, *search, verdict)};
}

boost::asio::awaitable<Outcome> trust(const Caller&, state::AppState& state, std::string address, std::uint16_t port,
                                      std::string spki, std::optional<std::string> entry_id) {
    auto parsed = addr::parse_address(address);
    if (!parsed) co_return parsed.failure();
    const std::string host = parsed->host;  // a port typed in the address gives way to the port argument

    auto connected = co_await connection::take_seen(host, port);
    if (auto* failure = std::get_if<connection::ConnectFailure>(&connected)) co_return fail(failure->text());
    const pin::Seen seen = std::get<pin::Seen>(connected);
    // The key may have changed since the person accepted it; what is pinned is the key seen on
    // this connection, so it must equal the accepted one.
    if (seen.spki != spki) co_return fail(said::key_changed_between);

    // A pin for an entry needs that entry to exist. A book never read counts as the entry being
    // gone, and its lock is released before the pins are changed.
    if (entry_id) {
        auto book = store_if_read(state.book);
        if (!book) co_return book.failure();
        if (!book.read() || !book::find_entry(book->entries, *entry_id)) co_return fail(said::entry_gone);
    }

    const std::string key = pin::pin_key(host, port);
    auto pinned = change_pins<void>(state, fail(pins_unread), [&](pin::Pins& p) {
        return trust::pin_seen_key(p, entry_id, port, key, seen, now_unix_secs());
    });
    if (!pinned) co_return pinned.failure();
    co_return JsonText::null();
}

Outcome pins_list(const Caller&, state::AppState& state) {
    // Stays empty when the store was never read, which reaches the writer as a null pointer and so
    // differs from a store read and found to hold no pins.
    std::optional<pin::Pins> pins;
    trust::KnownUnits units;
    {
        auto store = store_if_read(state.pins);
        if (!store) return store.failure();
        if (store.read()) pins = store->pins;
        units = trust::read_known_units(state.facts.data_folder / "known_units");
    }
    return JsonText{trust::pins_list_json(pins ? &*pins : nullptr, units)};
}

Outcome forget_pin(const Caller&, state::AppState& state, trust::Owner owner, std::string spki) {
    // The bool tells whether a pin was removed: finding none is answered with "false", while a
    // failure means the change itself could not be made.
    auto forgotten = change_pins<bool>(state, fail(pins_unread),
                                       [&](pin::Pins& p) -> Result<bool> { return trust::forget(p, owner, spki); });
    if (!forgotten) return forgotten.failure();
    return JsonText{*forgotten ? "true" : "false"};
}

}  // namespace pellora::commands
