#pragma once
// open_router: the last step of Connect. Checks the device's key once more, settles the login, starts the
// local proxy, signs in through it, opens the router window and remembers the port that answered.
#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "router_open/open_request.hpp"

namespace pellora::commands {

boost::asio::awaitable<Outcome> open_router(const Caller& caller, state::AppState& state, router_open::Open req);

}  // namespace pellora::commands
