#pragma once
// The device a person typed by MAC or by scoped link-local address, as probe_mac, trust_mac and the opening of a
// router find it: in the last neighbour scan, or else in a fresh scan that then becomes the last scan; and the key
// check at its link-local address, which asks the device again before it refuses what an earlier scan saw.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "by_mac/link_target.hpp"
#include "pin/seen.hpp"
#include "runtime/runtime.hpp"
#include "result/result.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

// A device as a scan heard it, its key state and binding judged afresh against known_units (a device trusted
// since the scan is verified now). `earlier` when the sighting is the last scan's, not one made just now: its
// address and the key it vouched for may have changed since.
struct Sighting {
    by_mac::LinkTarget target;
    bool earlier = false;
};

// Refuses with the sentence of the miss, or "busy" when the last scan's lock was left by a failed holder. A scan
// that fails outright leaves as the exception it threw, which the task reports.
boost::asio::awaitable<Result<Sighting>> resolve_mac(runtime::Runtime& runtime, state::AppState& state,
                                                     std::string text);

// The device and what it presented at its link-local address; no `seen` when the caller wanted no connection.
struct CheckedLink {
    by_mac::LinkTarget target;
    std::optional<pin::Seen> seen;
};

// What the caller decides about a device before its key is checked: a refusal, false for an answer without a
// connection, or true for the check.
using BeforeKeyCheck = std::function<Result<bool>(const by_mac::LinkTarget&)>;

// The key check at the device's link-local address (by_mac::check_link_local_key), after `before` had its say.
// A check that fails against an earlier sighting is not the last word: the device is asked again by a fresh scan
// (kept as the last scan), and `before` and the check run once more on what it vouches for now. Only when the
// fresh scan does not hear the device at all does the first refusal stand; a device heard now but not dialable
// is refused as the fresh scan found it.
boost::asio::awaitable<Result<CheckedLink>> check_vouched_key(runtime::Runtime& runtime, state::AppState& state,
                                                              std::string text, Sighting sighting,
                                                              BeforeKeyCheck before);

}  // namespace pellora::commands
