#pragma once
// Carrying out the writes of an import. Whatever stops the work (a refused step, an exception, the process
// killed, a full disk), every entry the book names has its password where its store says, and a refused apply
// leaves the book and every password it replaced as they were:
//
//   1. every entry to save is made ready first (address checked, name and user trimmed, new ids drawn), up to
//      the first that is refused;
//   2. under addressbook.json.lock, held to the end, the book with every entry placed is written and flushed
//      beside the file before any password is touched, and after it the apply's record of what the password
//      steps make (book/leftover_passwords.hpp): a full disk or a name taken by a folder is met there, with every
//      store as it was;
//   3. each password is kept where its entry names: the credential store's one by one in write order, then,
//      when all of those were kept, the vault's all at once with one seal, each store's former password under
//      the id noted first. The first step that fails ends them, and every password kept is given back (one the
//      store refused to take included: a keyring on a full disk may say a write failed that it made);
//   4. the book goes in place. When it cannot, every password kept is given back;
//   5. the former copies of the passwords that moved to another store are removed, and so is a copy in the
//      credential store that an apply stopped after such a move left, for an entry kept elsewhere.
//
// A give-back changes a store only where it still holds what this apply put; one that the store cannot take now
// is kept by the process and made before its next write of that store, and the refusal says so.
// A password kept under an id that the book never came to name (the process killed before step 4) is one no
// entry names: the vault's are removed by the clean-up of its next unlock, which waits for addressbook.json.lock;
// the credential store's by the next apply, from the record. A former credential-store copy of an entry moved
// into the vault, left by a kill after step 4, goes at the next apply too, from the same record; one left by a
// refusal during step 5 stays until a later apply or save finds its entry.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "book/passwords.hpp"
#include "transfer/import_plan.hpp"
#include "result/result.hpp"

namespace pellora::transfer {

struct Carried {
    std::uint64_t written = 0;       // the writes that saved an entry, all of them carried out
    std::optional<Failure> refused;  // why the writes stopped, when they did
    std::optional<book::Book> book;  // addressbook.json as written, when it was
};

// Carries out the writes of plan_and_apply (whose entries it makes ready in place). `owed` is what earlier
// applies of the same import left unfinished (a former copy not removed); it is brought up to what this one
// leaves: a write that does not save finishes its entry only when the book holds the entry exactly as saved;
// otherwise what was owed is dropped, never written over a change made since.
Carried carry_out(book::Keepers keepers, const std::filesystem::path& book_path, Applied& applied,
                  std::map<std::string, Owed>& owed);

}  // namespace pellora::transfer
