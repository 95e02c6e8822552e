/*
 * Passes the serial to the removal from the data folder's known_units and answers null, listed or
 * not, or the failure.
 */
#include "commands/unit_key_commands.hpp"

#include "trust/known_units.hpp"

namespace pellora::commands {

Outcome forget_unit_key(const Caller&, state::AppState& state, std::string serial) {
    auto forgot = trust::forget_known_unit(state.facts.data_folder / "known_units", serial);
    if (!forgot) return forgot.failure();
    return JsonText::null();
}

}  // namespace pellora::commands
