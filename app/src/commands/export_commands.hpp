#pragma once
// book_export: the whole address book, and on request the passwords kept for its entries, sealed under a
// passphrase into exports/addressbook-YYYYMMDD-HHMMSS.pelbook (UTC) in the data folder, to take to another PC.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "cred/secret.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

boost::asio::awaitable<Outcome> book_export(const Caller& caller, state::AppState& state, cred::Secret passphrase,
                                            bool with_passwords);

}  // namespace pellora::commands
