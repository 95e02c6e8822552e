#pragma once
// Connect by MAC before the device is opened: probe_mac tells the page what a device heard on the local
// network vouches for and how it stands against the device keys this machine trusts; trust_mac trusts its
// device key on first contact, once the person has compared it.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "commands/command.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

// The device's serial, names, device key, vouched HTTPS key, binding and URL, and the key it presented at its
// link-local address (null when its key changed: no connection is made then).
boost::asio::awaitable<Outcome> probe_mac(const Caller& caller, state::AppState& state, std::string mac);

// Adds the device's key to known_units when the device is still the one shown and its key there is the one
// it vouches for; null, or the refusal. Nothing is written on a refusal.
boost::asio::awaitable<Outcome> trust_mac(const Caller& caller, state::AppState& state, std::string mac,
                                          std::string pubkey, std::string tls_pin);

}  // namespace pellora::commands
