#include "commands/resolve_mac.hpp"

#include <utility>
#include <variant>

#include "by_mac/link_key_check.hpp"
#include "commands/neighbors.hpp"
#include "heap_tuning.hpp"
#include "said/said.hpp"
#include "trust/known_units.hpp"
#include "trust/unit_binding.hpp"

namespace pellora::commands {
namespace {

using Found = std::variant<by_mac::LinkTarget, by_mac::LinkMiss>;

Result<Found> look_in_last_scan(state::AppState& state, const std::string& text) {
    auto last = state.last_scan.lock();
    if (!last) return last.failure();
    return by_mac::find_link_target(text, (*last)->units, (*last)->no_v6);
}

// One fresh scan, with no lock held while it listens; it becomes the last scan whether or not it heard the device.
boost::asio::awaitable<Result<Found>> look_in_fresh_scan(runtime::Runtime& runtime, state::AppState& state,
                                                         const std::string& text) {
    const auto known_units = state.facts.data_folder / "known_units";
    discovery::Neighbours fresh = co_await scan_as_job(runtime, known_units);
    Found found = by_mac::find_link_target(text, fresh.units, fresh.no_v6);
    if (auto kept = keep_last_scan(state, std::move(fresh)); !kept) co_return kept.failure();
    runtime.after([] { heap::give_back_freed(); });  // as after the neighbours command's scan
    co_return found;
}

// Nothing of the device's trust is kept from the scan: known_units may have changed since.
by_mac::LinkTarget judged_now(by_mac::LinkTarget target, const std::filesystem::path& known_units) {
    target.unit.key_state =
        trust::unit_key_state(trust::read_known_units(known_units), target.unit.serial, target.unit.pubkey);
    target.unit.binding = trust::check_unit_binding(target.unit.key_state, target.unit.pubkey, target.unit.serial,
                                                    target.unit.signed_pin);
    return target;
}

bool not_heard(const by_mac::LinkMiss& miss) {
    return miss.kind == by_mac::LinkMiss::Kind::mac_not_found || miss.kind == by_mac::LinkMiss::Kind::ll_not_found;
}

}  // namespace

boost::asio::awaitable<Result<Sighting>> resolve_mac(runtime::Runtime& runtime, state::AppState& state,
                                                     std::string text) {
    const auto known_units = state.facts.data_folder / "known_units";
    auto found = look_in_last_scan(state, text);
    if (!found) co_return found.failure();
    bool earlier = true;

    if (std::holds_alternative<by_mac::LinkMiss>(*found)) {
        // Whatever the miss, the device may have come up or moved since the last scan.
        found = co_await look_in_fresh_scan(runtime, state, text);
        if (!found) co_return found.failure();
        if (const auto* miss = std::get_if<by_mac::LinkMiss>(&*found)) co_return fail(miss->text());
        earlier = false;
    }
    co_return Sighting{judged_now(std::get<by_mac::LinkTarget>(std::move(*found)), known_units), earlier};
}

boost::asio::awaitable<Result<CheckedLink>> check_vouched_key(runtime::Runtime& runtime, state::AppState& state,
                                                              std::string text, Sighting sighting,
                                                              BeforeKeyCheck before) {
    const auto known_units = state.facts.data_folder / "known_units";
    for (;;) {
        auto go_on = before(sighting.target);
        if (!go_on) co_return go_on.failure();
        if (!*go_on) co_return CheckedLink{std::move(sighting.target), std::nullopt};
        // A device that cannot be checked is refused as it stands, without a connection.
        if (auto refusal = by_mac::binding_refusal(sighting.target.unit.binding, true))
            co_return fail(std::move(*refusal));
        if (!sighting.target.unit.signed_pin) co_return fail(said::mac_no_tls_pin);
        auto seen = co_await by_mac::check_link_local_key(sighting.target);
        if (seen) co_return CheckedLink{std::move(sighting.target), std::move(*seen)};
        if (!sighting.earlier) co_return seen.failure();

        // A new certificate or a reset changes the key a device vouches for, and a new address may answer for it:
        // what an earlier scan saw is never trusted over what the device says now.
        auto found = co_await look_in_fresh_scan(runtime, state, text);
        if (!found) co_return found.failure();
        if (const auto* miss = std::get_if<by_mac::LinkMiss>(&*found)) {
            // Not heard now: the device said nothing new, and the check's refusal stands.
            if (not_heard(*miss)) co_return seen.failure();
            co_return fail(miss->text());
        }
        sighting = Sighting{judged_now(std::get<by_mac::LinkTarget>(std::move(*found)), known_units), false};
    }
}

}  // namespace pellora::commands
