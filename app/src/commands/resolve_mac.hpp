#pragma once
// The device a person typed by MAC or by scoped link-local address, as probe_mac, trust_mac and the opening of a
// router find it: in the last neighbour scan, or else in a fresh scan that then becomes the last scan.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "by_mac/link_target.hpp"
#include "runtime/runtime.hpp"
#include "result/result.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

// The device found, its key state and binding judged afresh against known_units (a device trusted since the
// scan is verified now). Refuses with the sentence of the miss, or "busy" when the last scan's lock was left
// by a failed holder. A scan that fails outright leaves as the exception it threw, which the task reports.
boost::asio::awaitable<Result<by_mac::LinkTarget>> resolve_mac(runtime::Runtime& runtime, state::AppState& state,
                                                               std::string text);

}  // namespace pellora::commands
