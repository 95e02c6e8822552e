#pragma once
// The journal of a change that writes over what the book names before the book names the new version (an import
// replacing entries in place): the former copy of what it writes over kept where it is safe, beside it in the same
// store, and the version of each entry that the book is to name. The book's rename is the one point of commit:
// whatever stops the change, every open of the stores after it finds each entry the book names as the new version
// keeping what was written (its former copy goes), and each it names as it was given its former copy back.
//
//   record.owe({{.id = id, .was = version_of(&now), .now = version_of(&entry), .former = token}});  // flushed first
//   keep_former_credential(keepers, id, token, held);  put_entry_password(keepers, entry, password);
//   … the book in place …
//   make_owed(keepers, record);  // each entry forward or back, as the book read again says
#include <string>
#include <string_view>

#include "book/book.hpp"
#include "book/passwords.hpp"
#include "cred/secret.hpp"
#include "json/value.hpp"
#include "result/result.hpp"

namespace pellora::book {

// An entry's fields as the book names them, in write_entry's compact form; empty for no entry.
std::string version_of(const Entry* entry);

// The reader of a journal's Versions record {"id","was","now"}.
Result<void> read_value(const json::Value& v, Versions& out);

// How the book's entry of an id (none: the book names no entry of it) stands against a change's versions of it.
enum class Landed {
    as_now,   // the book names the new version: the change is committed for it
    as_was,   // the book names it as it was: the change never reached the book
    gone,     // no entry of the id: nothing names what either copy holds
    changed,  // neither: changed since the commit (a change before it would have settled the journal first)
};
// The new version is looked at first: a change that leaves an entry's fields as they were has landed either way.
Landed landed(const Entry* named, std::string_view was, std::string_view now);

// The former credential-store password of the id kept beside its item, under the change's token, before the item is
// written over. "Credential Manager: {}".
Result<void> keep_former_credential(Keepers keepers, const std::string& id, std::string_view token,
                                    const cred::Secret& former);
// The change undone for the id: the former copy put back in its item and gone; with no token (the id had no item
// before) the item removed. A former copy that is not there was never made, so the item was never written over.
// The caller holds the entry's lock. "Credential Manager: {}".
Result<void> put_former_credential_back(Keepers keepers, const std::string& id, std::string_view token);
// The change kept for the id: its former copy gone (not there: gone already). "Credential Manager: {}".
Result<void> drop_former_credential(Keepers keepers, const std::string& id, std::string_view token);

}  // namespace pellora::book
