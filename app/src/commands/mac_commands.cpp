#include "commands/mac_commands.hpp"

#include "commands/resolve_mac.hpp"
#include "json/writer.hpp"
#include "by_mac/link_key_check.hpp"
#include "said/said.hpp"
#include "trust/known_units.hpp"
#include "trust/unit_binding.hpp"

namespace pellora::commands {
namespace {

std::string probe_answer(const by_mac::LinkTarget& target, const std::optional<pin::Seen>& seen) {
    json::Writer w;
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

std::string other_key_refusal(const std::string& serial, const std::string& known, const std::string& offered) {
    return "THE KEY FOR " + serial + " HAS CHANGED.\n\nknown:   " + known + "\noffered: " + offered +
           "\n\nEither this unit was reset and lost its identity, or something else is answering for it. Nothing has "
           "been sent. If the unit was genuinely reinstalled, forget its key in the app and try again.";
}

}  // namespace

boost::asio::awaitable<Outcome> probe_mac(const Caller& caller, state::AppState& state, std::string mac) {
    auto target = co_await resolve_mac(caller.runtime, state, std::move(mac));
    if (!target) co_return target.failure();

    std::optional<pin::Seen> seen;
    // A changed key is shown without a connection: the page offers to forget it first.
    if (target->unit.binding != trust::Binding::changed) {
        auto checked = co_await by_mac::check_link_local_key(*target);
        if (!checked) co_return checked.failure();
        seen = std::move(*checked);
    }
    co_return JsonText{probe_answer(*target, seen)};
}

boost::asio::awaitable<Outcome> trust_mac(const Caller& caller, state::AppState& state, std::string mac,
                                          std::string pubkey, std::string tls_pin) {
    auto target = co_await resolve_mac(caller.runtime, state, std::move(mac));
    if (!target) co_return target.failure();

    // Only what the person compared may be trusted.
    if (target->unit.pubkey != pubkey || !target->unit.signed_pin ||
        trust::vouched_key(*target->unit.signed_pin) != tls_pin)
        co_return fail(said::key_changed_between);
    if (target->unit.binding == trust::Binding::verified) co_return JsonText::null();
    if (auto refusal = by_mac::binding_refusal(target->unit.binding, true)) co_return fail(std::move(*refusal));

    auto checked = co_await by_mac::check_link_local_key(*target);
    if (!checked) co_return checked.failure();

    // known_units is read again under its lock: a line written meanwhile decides.
    auto added =
        trust::add_known_unit(state.facts.data_folder / "known_units", target->unit.serial, target->unit.pubkey);
    if (!added) co_return added.failure();
    if (added->kind == trust::UnitKeyAdded::Kind::other_key)
        co_return fail(other_key_refusal(target->unit.serial, added->other_key, target->unit.pubkey));
    co_return JsonText::null();
}

}  // namespace pellora::commands
