/*
 * Keeps, restores and drops a copy of a credential-store password under an id and a token, and
 * judges an entry's written form against two recorded versions. The copy has to be made before the
 * item is written over; afterwards it is either written back and then dropped, or just dropped.
 * Nothing is remembered here between calls: each step reads its situation from the store, so one
 * that was cut short can be run again.
 */
#include "book/journal.hpp"

#include <variant>

#include "book/book_file.hpp"
#include "cred/credentials.hpp"
#include "json/decode.hpp"

namespace pellora::book {
namespace {

std::string in_credential_manager(const cred::StoreFailure& failure) { return "Credential Manager: " + failure.text; }

// A refused id or token comes back as its own sentence, without the "Credential Manager: " prefix
// that the store's failures get.
Result<cred::CredentialRecord> former_record(const std::string& id, std::string_view token) {
    auto record = cred::former_credential_entry(id, token);
    if (auto* sentence = std::get_if<std::string>(&record)) return fail(*sentence);
    return std::move(std::get<cred::CredentialRecord>(record));
}

}  // namespace

std::string version_of(const Entry* entry) { return entry ? write_entry(*entry) : std::string(); }

Result<void> read_value(const json::Value& v, Versions& out) {
    return json::read_record(v, "struct Versions",
                             {json::field("id", out.id), json::field("was", out.was), json::field("now", out.now)});
}

Landed landed(const Entry* named, std::string_view was, std::string_view now) {
    // Asked before the versions are compared: no entry has the empty version, so with an empty
    // `was` a missing entry would otherwise come out as as_was instead of gone.
    if (!named) return Landed::gone;
    const std::string version = version_of(named);
    if (version == now) return Landed::as_now;
    if (version == was) return Landed::as_was;
    return Landed::changed;
}

Result<void> keep_former_credential(Keepers keepers, const std::string& id, std::string_view token,
                                    const cred::Secret& former) {
    auto record = former_record(id, token);
    if (!record) return record.failure();
    if (auto failure = cred::credential_write(keepers.credentials, *record, former.text()))
        return fail(in_credential_manager(*failure));
    return ok();
}

Result<void> put_former_credential_back(Keepers keepers, const std::string& id, std::string_view token) {
    if (token.empty()) return remove_password_in(keepers, Store::credman, id);
    auto former = former_record(id, token);
    if (!former) return former.failure();
    auto held = cred::credential_read(keepers.credentials, *former);
    if (auto* failure = std::get_if<cred::StoreFailure>(&held)) {
        // This also makes a repeat harmless: once an undo has finished, its copy is dropped, and a
        // second run stops here without touching the item.
        if (failure->kind == cred::FailureKind::not_found) return ok();
        return fail(in_credential_manager(*failure));
    }
    auto item = cred::credential_entry(id);
    if (auto* sentence = std::get_if<std::string>(&item)) return fail(*sentence);
    // Written back before the former copy goes: a stop between the two finds the copy again, and writes it again.
    if (auto failure = cred::credential_write(keepers.credentials, std::get<cred::CredentialRecord>(item),
                                              std::get<cred::Secret>(held).text()))
        return fail(in_credential_manager(*failure));
    // A failed drop fails the whole undo although the item is already restored; the next run finds
    // the same copy and writes the same password again.
    return drop_former_credential(keepers, id, token);
}

Result<void> drop_former_credential(Keepers keepers, const std::string& id, std::string_view token) {
    if (token.empty()) return ok();
    auto record = former_record(id, token);
    if (!record) return record.failure();
    auto failure = cred::credential_delete(keepers.credentials, *record);
    if (failure && failure->kind != cred::FailureKind::not_found) return fail(in_credential_manager(*failure));
    return ok();
}

}  // namespace pellora::book
