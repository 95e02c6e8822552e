#pragma once
// The vault bar's commands: whether vault.json exists and this process holds it unlocked, making a new vault,
// unlocking one (and clearing out the passwords no entry keeps there any more), and locking it again.
// Making and unlocking derive a key with Argon2id, so their heavy part runs as a blocking job.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "commands/command.hpp"
#include "cred/secret.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

Outcome vault_state(const Caller& caller, state::AppState& state);
Outcome vault_lock(const Caller& caller, state::AppState& state);
boost::asio::awaitable<Outcome> vault_create(const Caller& caller, state::AppState& state, cred::Secret master);
boost::asio::awaitable<Outcome> vault_unlock(const Caller& caller, state::AppState& state, cred::Secret master);

}  // namespace pellora::commands
