#include "commands/resolve_mac.hpp"

#include <utility>
#include <variant>

#include "commands/neighbors.hpp"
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

// Nothing of the device's trust is kept from the scan: known_units may have changed since.
by_mac::LinkTarget judged_now(by_mac::LinkTarget target, const std::filesystem::path& known_units) {
    target.unit.key_state =
        trust::unit_key_state(trust::read_known_units(known_units), target.unit.serial, target.unit.pubkey);
    target.unit.binding = trust::check_unit_binding(target.unit.key_state, target.unit.pubkey, target.unit.serial,
                                                    target.unit.signed_pin);
    return target;
}

}  // namespace

boost::asio::awaitable<Result<by_mac::LinkTarget>> resolve_mac(runtime::Runtime& runtime, state::AppState& state,
                                                               std::string text) {
    const auto known_units = state.facts.data_folder / "known_units";
    auto found = look_in_last_scan(state, text);
    if (!found) co_return found.failure();

    if (std::holds_alternative<by_mac::LinkMiss>(*found)) {
        // Whatever the miss, the device may have come up or moved since the last scan: one fresh scan, with no
        // lock held while it listens.
        discovery::Neighbours fresh = co_await scan_as_job(runtime, known_units);
        *found = by_mac::find_link_target(text, fresh.units, fresh.no_v6);
        if (auto kept = keep_last_scan(state, std::move(fresh)); !kept) co_return kept.failure();
        if (const auto* miss = std::get_if<by_mac::LinkMiss>(&*found)) co_return fail(miss->text());
    }
    co_return judged_now(std::get<by_mac::LinkTarget>(std::move(*found)), known_units);
}

}  // namespace pellora::commands
