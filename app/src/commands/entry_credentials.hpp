#pragma once
// The login a saved entry keeps for opening its router: the entry's user and the password from wherever the
// entry keeps it (the credential store, the unlocked vault, or, in a session process started for this entry
// while the vault is locked, the password handed over on standard input).
#include <optional>
#include <string>

#include "proxy/gate.hpp"
#include "result/result.hpp"

namespace pellora::state {
struct AppState;
}

namespace pellora::commands {

// A login, none when the entry keeps no password, or a refusal: "busy", "that address book entry is gone",
// "Unlock the vault first: this entry's password is kept in it." or the credential store's sentence.
// Takes and gives back its locks itself.
Result<std::optional<proxy::Login>> resolve_entry_credentials(state::AppState& state, const std::string& entry_id);

}  // namespace pellora::commands
