#pragma once
// What an export file seals: every entry of the address book and, when asked for, the passwords kept for them.
// Its text is one compact JSON object, {"entries":[…],"passwords":{…}}, the entries exactly as the address book
// answers them and the passwords by entry id in ascending byte order.
//
//   std::string plain = payload_text(payload);    // the caller wipes it once it is sealed
//   auto opened = read_payload(plain);            // a refusal carries no sentence the person sees
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "book/book.hpp"
#include "cred/secret.hpp"
#include "result/result.hpp"

namespace pellora::transfer {

struct Payload {
    std::vector<book::Entry> entries;  // in the book's order, whatever their store
    // By entry id; a Secret wipes its password when it goes, so a released Payload leaves none behind.
    std::map<std::string, cred::Secret> passwords;
};

// The compact text. It is built in one buffer sized for it in advance, so that no copy of a password is left
// in memory released on the way; the caller wipes the text itself (cred::wipe) when done.
std::string payload_text(const Payload& payload);

// Reads a plaintext: one JSON value, an object whose "entries" (a list of entries, each by the address book's
// record rules) and "passwords" (entry id to password; the last of a repeated id stands) are both optional,
// unknown keys skipped, either key given twice refused, null taken for neither; or an array of at most those
// two values in that order. The strings of the parsed text are wiped before this returns.
Result<Payload> read_payload(std::string_view plaintext);

}  // namespace pellora::transfer
