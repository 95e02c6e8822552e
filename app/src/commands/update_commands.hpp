#pragma once
// The updater's commands of the launcher page: whether a check is due at start, and the check itself, which
// asks the update source and answers the offer or the sentence why there is none.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "release/release.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

// The running version that releases are judged against.
std::string_view running_version();

// The person's update source from the settings in memory, or the build's own; a lock left by a failed holder
// gives the build's own. Empty when neither names one (the fetch then says so).
std::string update_source_url(state::AppState& state);

// A check is due when checking at start is on and the last check is at least a day old; a last check in the
// future (a clock set back) is no day old.
bool check_due(const settings::Settings& settings, std::uint64_t now);

// The answer of a check for a manifest body: {"current":…,"offer":{"version","size","sha256"}|null,"said":…|null}.
std::string check_answer(std::string_view body, std::span<const release::ReleaseKey> keys);

boost::asio::awaitable<Outcome> check_update(const Caller&, state::AppState& state);
Outcome update_due(const Caller&, state::AppState& state);

}  // namespace pellora::commands
