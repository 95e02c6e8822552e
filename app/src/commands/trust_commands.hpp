#pragma once
// The device trust commands of the launcher: probe a device's key, trust it, list every pinned key, forget one.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "state/app_state.hpp"
#include "trust/pin_changes.hpp"
#include "trust/pin_json.hpp"

namespace pellora::commands {

// Finds the port on which the device answers over TLS, records what it presented and judges the key.
boost::asio::awaitable<Outcome> probe(const Caller& caller, state::AppState& state, std::string address,
                                      std::optional<std::string> entry_id);

// Connects once more and pins the key the person accepted, for the entry or for the address.
boost::asio::awaitable<Outcome> trust(const Caller& caller, state::AppState& state, std::string address,
                                      std::uint16_t port, std::string spki, std::optional<std::string> entry_id);

// Every pinned HTTPS key with its owner, and the device keys of known_units.
Outcome pins_list(const Caller& caller, state::AppState& state);

// Removes one owner's pinned key; true when one was removed.
Outcome forget_pin(const Caller& caller, state::AppState& state, trust::Owner owner, std::string spki);

}  // namespace pellora::commands
