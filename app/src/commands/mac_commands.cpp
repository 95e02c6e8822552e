/*
 * Connects a typed MAC to a device identity in two steps, one that shows it and one that trusts
 * it. Both commands resolve the text to a sighting, then pass it to check_vouched_key with a
 * callback that rules on the target. True lets the check go on to the connection, false ends it
 * successfully with `seen` empty, and a failure becomes the refusal. probe_mac turns the result
 * into JSON, while trust_mac goes on to write known_units only when `seen` is filled.
 */
#include "commands/mac_commands.hpp"

#include "commands/resolve_mac.hpp"
#include "json/writer.hpp"
#include "said/said.hpp"
#include "trust/known_units.hpp"
#include "trust/unit_binding.hpp"

namespace pellora::commands {
namespace {

std::string probe_answer(const by_mac::LinkTarget& target, const std::optional<pin::Seen>& seen) {
    json::Writer w;
    // tls_pin is written even when the unit has no signed pin, as an empty string rather than
    // null.
    w.begin_object()
        .member("mac", target.mac)
        .member("serial", target.unit.serial)
        .member("hostname", target.unit.hostname)
        .member("iface", target.unit.iface)
        .member("adapter", target.unit.adapter6)
        .member("url", by_mac::link_local_url(target))
        .member("binding", trust::binding_text(target.unit.binding))
        .member("pubkey", target.unit.pubkey)
        .member("tls_pin", target.unit.signed_pin ? trust::vouched_key(*target.unit.signed_pin) : std::string());
    w.key("seen");
    if (seen) {
        w.begin_object().member("spki", seen->spki).member("cert", seen->cert).end_object();
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

// Covers only a conflicting line found while adding the key; a binding already changed at the
// check is refused earlier, by check_vouched_key.
std::string other_key_refusal(const std::string& serial, const std::string& known, const std::string& offered) {
    return "THE KEY FOR " + serial + " HAS CHANGED.\n\nknown:   " + known + "\noffered: " + offered +
           "\n\nEither this unit was reset and lost its identity, or something else is answering for it. Nothing has "
           "been sent. If the unit was genuinely reinstalled, forget its key in the app and try again.";
}

}  // namespace

boost::asio::awaitable<Outcome> probe_mac(const Caller& caller, state::AppState& state, std::string mac) {
    auto sighting = co_await resolve_mac(caller.runtime, state, mac);
    if (!sighting) co_return sighting.failure();

    // A changed key is shown without a connection: the page offers to forget it first.
    const BeforeKeyCheck unless_changed = [](const by_mac::LinkTarget& target) -> Result<bool> {
        return target.unit.binding != trust::Binding::changed;
    };
    auto checked =
        co_await check_vouched_key(caller.runtime, state, std::move(mac), std::move(*sighting), unless_changed);
    if (!checked) co_return checked.failure();
    co_return JsonText{probe_answer(checked->target, checked->seen)};
}

boost::asio::awaitable<Outcome> trust_mac(const Caller& caller, state::AppState& state, std::string mac,
                                          std::string pubkey, std::string tls_pin) {
    auto sighting = co_await resolve_mac(caller.runtime, state, mac);
    if (!sighting) co_return sighting.failure();

    // The captured references stay valid across the co_await because both parameters live in the
    // coroutine frame. Matching is exact, so a pin in another letter case is refused. It runs
    // before the binding test, so even a verified device must match what was shown.
    const BeforeKeyCheck as_shown = [&pubkey, &tls_pin](const by_mac::LinkTarget& target) -> Result<bool> {
        // Only what the person compared may be trusted.
        if (target.unit.pubkey != pubkey || !target.unit.signed_pin ||
            trust::vouched_key(*target.unit.signed_pin) != tls_pin)
            return fail(said::key_changed_between);
        // A changed binding gives true here too, leaving the refusal to check_vouched_key.
        return target.unit.binding != trust::Binding::verified;  // a verified device needs nothing
    };
    auto checked = co_await check_vouched_key(caller.runtime, state, std::move(mac), std::move(*sighting), as_shown);
    if (!checked) co_return checked.failure();
    if (!checked->seen) co_return JsonText::null();  // verified already: nothing is connected or written
    const by_mac::LinkTarget& target = checked->target;

    // known_units is read again under its lock: a line written meanwhile decides.
    auto added = trust::add_known_unit(state.facts.data_folder / "known_units", target.unit.serial, target.unit.pubkey);
    if (!added) co_return added.failure();
    // If SN0042 gained a different key after the check, that key is reported as known and this one
    // as offered. Other kinds answer null.
    if (added->kind == trust::UnitKeyAdded::Kind::other_key)
        co_return fail(other_key_refusal(target.unit.serial, added->other_key, target.unit.pubkey));
    co_return JsonText::null();
}

}  // namespace pellora::commands
