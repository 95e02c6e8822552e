#pragma once
// Carrying out the writes of an import so that the address book and the passwords agree at every instant,
// whatever stops the work (a refused step, the process killed, a full disk):
//
//   1. every entry to save is made ready first (address checked, name and user trimmed, a new one's id drawn),
//      up to the first that is refused;
//   2. under addressbook.json.lock, held to the end of step 3, each password is kept under the id its entry
//      has or will have, in write order: one call of the credential store each, and the vault's in runs
//      sealed once per run. The first step that fails ends them; the later ones are not made;
//   3. the book is written once, with the entries whose passwords are kept, and the one whose password step
//      failed (saved without its password);
//   4. then the former copies of the passwords that moved to another store are removed.
//
// Until step 3 the book names none of the new passwords' ids in their stores: a password kept for an entry
// that never got written is one no entry names, and the vault's are removed by the clean-up of its next
// unlock (which waits for addressbook.json.lock, so never runs between steps 2 and 3). A former copy left by
// step 4 is one no entry names either.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "book/passwords.hpp"
#include "export/import_plan.hpp"
#include "result/result.hpp"

namespace pellora::exports {

struct Carried {
    std::uint64_t written = 0;       // the writes that saved an entry, all of them carried out
    std::optional<Failure> refused;  // why the writes stopped, when they did
    std::optional<book::Book> book;  // addressbook.json as written, when it was
};

// Carries out the writes of plan_and_apply (whose entries it makes ready in place). `owed` is what earlier
// applies of the same import left unfinished; it is brought up to what this one leaves: a write that does not
// save finishes its entry only when the book holds the entry exactly as saved and the password's store holds
// under its id what it held when the step failed; otherwise what was owed is dropped, never written over a
// change made since.
Carried carry_out(book::Keepers keepers, const std::filesystem::path& book_path, std::vector<ImportWrite>& writes,
                  std::map<std::string, Owed>& owed);

}  // namespace pellora::exports
