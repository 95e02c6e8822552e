#pragma once
// Importing an export into this address book in three steps: the preview opens the file with its passphrase,
// keeps what it holds as the pending import and answers the plan of every change; the apply plans again against
// the book as it is then and writes what the person chose; the cancel forgets the pending import.
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "cred/secret.hpp"
#include "transfer/import_plan.hpp"
#include "json/value.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {

// The person's choice per conflict, by the export entry's id; a name given twice keeps its last value.
struct Choices {
    std::map<std::string, transfer::Choice> by_id;
};
Result<void> read_value(const json::Value& value, Choices& out);

boost::asio::awaitable<Outcome> book_import_preview(const Caller& caller, state::AppState& state, std::string text,
                                                    cred::Secret passphrase);
boost::asio::awaitable<Outcome> book_import_apply(const Caller& caller, state::AppState& state, Choices choices);
Outcome book_import_cancel(const Caller& caller, state::AppState& state);

}  // namespace pellora::commands
