#pragma once
// Signing in to the device through the session's own connections: the person's sign-in when a router is
// opened, and the automatic one that follows the device's return after it stopped answering.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "proxy/gate.hpp"
#include "proxy/rules/sign_in_text.hpp"

namespace pellora::proxy {

// One sign-in exchange with the device; `retry` marks the automatic sign-in with its guards.
boost::asio::awaitable<SignInOutcome> sign_in(std::shared_ptr<Gate> gate, bool retry);
// The same, run on the gate's executor and waited for on the calling thread (never call it from that executor).
SignInOutcome sign_in_blocking(std::shared_ptr<Gate> gate, bool retry);

// Starts the automatic sign-in task, unless one is already running: it waits until the device answers with
// the pinned key again, then signs in afresh with the session's login.
void start_auto_login(const std::shared_ptr<Gate>& gate);

}  // namespace pellora::proxy
