#pragma once
// The launcher's Neighbours tab: one scan of the local network, answered as JSON and kept as this process's
// last scan, where connecting by MAC looks a device up before it scans again.
#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "commands/command.hpp"
#include "discovery/unit.hpp"
#include "state/app_state.hpp"

namespace pellora::runtime {
class Runtime;
}

namespace pellora::commands {

// One scan as a job of the runtime's blocking pool, so that no worker waits out the listening window. A fault
// inside the scan comes out of the co_await as an exception, and the dispatcher answers it as the task's panic.
boost::asio::awaitable<discovery::Neighbours> scan_as_job(runtime::Runtime& runtime,
                                                          const std::filesystem::path& known_units);

// Replaces the last scan whole with the copy; "busy" when an earlier holder failed while holding it. The copy is
// made by the caller before, so the lock is held only for the exchange.
Result<void> keep_last_scan(state::AppState& state, discovery::Neighbours copy);

// Scans, answers the record and keeps it as the last scan.
boost::asio::awaitable<Outcome> neighbors(const Caller& caller, state::AppState& state);

}  // namespace pellora::commands
