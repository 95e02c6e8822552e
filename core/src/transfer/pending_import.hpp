#pragma once
// An opened export waiting for the person's choices: what the last successful preview read, kept in memory only
// until it is applied, cancelled, replaced by another preview, or the launcher is closed. Its passwords are
// wiped when it goes.
#include <map>
#include <string>

#include "transfer/import_plan.hpp"
#include "transfer/payload.hpp"

namespace pellora::transfer {

struct PendingImport {
    Payload payload;
    // Entries that a refused apply saved without finishing their password steps, so that applying again may
    // finish them although they are no longer new (by the saved entry's id; see carry_out).
    std::map<std::string, Owed> owed;
};

}  // namespace pellora::transfer
