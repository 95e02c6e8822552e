#pragma once
// An opened export waiting for the person's choices: what the last successful preview read, kept in memory only
// until it is applied, cancelled, replaced by another preview, or the launcher is closed. Its passwords are
// wiped when it goes.
#include <map>
#include <string>

#include "transfer/import_plan.hpp"
#include "transfer/payload.hpp"

namespace pellora::transfer {

class PendingImport {
public:
    explicit PendingImport(Payload opened)
        : payload_(std::move(opened)), index_(index_export(payload_.entries, payload_.passwords)) {}

    // The export as it was opened: it never changes while it waits, and `index` points into its passwords.
    const Payload& payload() const { return payload_; }
    const ExportIndex& index() const { return index_; }

    // Entries that a refused apply saved without removing their former copies, so that applying again may
    // finish them although they are no longer new (by the saved entry's id; see carry_out).
    std::map<std::string, Owed> owed;

private:
    Payload payload_;
    ExportIndex index_;
};

}  // namespace pellora::transfer
