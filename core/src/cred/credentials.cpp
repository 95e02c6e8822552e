/*
 * Turns an entry id and a password into a credential the store can hold, and back again. Records
 * are checked against the limits before the store is called; a write encodes the UTF-8 password as
 * UTF-16 little-endian bytes, and a read decodes the blob and refuses malformed units. Failures
 * travel as StoreFailure values up to the entry-level functions, which turn them into sentences
 * starting with "Credential Manager: ". The wipe functions overwrite a buffer's whole capacity,
 * and the decoder uses them on a half-built text before it refuses a blob.
 */
#include "cred/credentials.hpp"

#include <string.h>

#include <algorithm>

#include "text/utf8.hpp"

namespace pellora::cred {
namespace {

StoreFailure too_long(std::string_view attribute, std::size_t limit) {
    return {FailureKind::too_long, "Attribute '" + std::string(attribute) + "' is longer than platform limit of " +
                                       std::to_string(limit) + " chars"};
}

// Counts the units without encoding, so checking a password makes no further copy of it. "aé😀"
// gives 1 + 1 + 2 = 4 units.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char byte : utf8) {
        if ((byte & 0xC0) == 0x80) continue;  // continuation bytes belong to the character already counted
        units += byte >= 0xF0 ? 2 : 1;        // characters beyond the Basic Multilingual Plane take a surrogate pair
    }
    return units;
}

std::string in_credential_manager(const StoreFailure& failure) { return "Credential Manager: " + failure.text; }

}  // namespace

// explicit_bzero is kept by the compiler even when the memory is not read again, where a plain
// memset could be dropped.
void wipe_bytes(void* data, std::size_t size) {
    if (size != 0) explicit_bzero(data, size);
}

// Growing to the capacity first, which does not reallocate, brings characters left behind the
// current end within reach: a string of 64 cut to 3 still has old ones in its buffer.
void wipe(std::string& text) {
    text.resize(text.capacity());
    wipe_bytes(text.data(), text.size());
    text.clear();
}

const std::string& Secret::no_text() {
    static const std::string none;
    return none;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The old bytes must be overwritten before the assignment below releases their buffer. The
        // self-move test above matters here, since wiping would destroy the very bytes to be kept.
        wipe();
        bytes_ = std::move(other.bytes_);
        // A moved-from vector has no specified content, so it is emptied explicitly.
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe() {
    bytes_.resize(bytes_.capacity());
    wipe_bytes(bytes_.data(), bytes_.size());
    bytes_.clear();
}

StoreFailure not_found_failure() { return {FailureKind::not_found, "No matching entry found in secure storage"}; }

StoreFailure platform_failure(const std::string& code_text) {
    return {FailureKind::platform, "Platform secure storage failure: " + code_text};
}

StoreFailure no_access_failure(const std::string& code_text) {
    return {FailureKind::no_access, "Couldn't access platform secure storage: " + code_text};
}

StoreFailure bad_encoding_failure() { return {FailureKind::bad_encoding, "Data is not UTF-8 encoded"}; }

// The first broken limit decides the answer. A null password or blob means that none was given and
// skips its check, which differs from an empty one.
std::optional<StoreFailure> credential_check(const CredentialRecord& record, const std::string* password,
                                             const std::vector<std::uint8_t>* blob) {
    if (record.user.size() > 513) return too_long("user", 513);
    if (record.target.empty())
        return StoreFailure{FailureKind::invalid, "Attribute target is invalid: cannot be empty"};
    if (record.target.size() > 32767) return too_long("target", 32767);
    if (record.target_alias.size() > 256) return too_long("target alias", 256);
    if (record.comment.size() > 256) return too_long("comment", 256);
    if (blob && blob->size() > 2560) return too_long("secret", 2560);
    // 1280 units make exactly 2560 bytes and pass; 1281 make 2562 and are refused.
    if (password && utf16_units(*password) * 2 > 2560) return too_long("password encoded as UTF-16", 2560);
    return std::nullopt;
}

std::variant<CredentialRecord, std::string> credential_entry(const std::string& entry_id) {
    CredentialRecord record{entry_id, entry_id + "." + std::string(service_name), "", std::string(credential_comment)};
    if (auto failure = credential_check(record)) return in_credential_manager(*failure);
    return record;
}

// For id "e" and token "7" the target is "e.Kelvra Pellora.former.7", so writing the copy leaves
// the credential at "e.Kelvra Pellora" alone.
std::variant<CredentialRecord, std::string> former_credential_entry(const std::string& entry_id,
                                                                    std::string_view token) {
    CredentialRecord record{entry_id, entry_id + "." + std::string(service_name) + ".former." + std::string(token), "",
                            std::string(credential_comment)};
    if (auto failure = credential_check(record)) return in_credential_manager(*failure);
    return record;
}

std::optional<StoreFailure> credential_write(CredentialStore& store, const CredentialRecord& record,
                                             const std::string& password) {
    // The length is checked by counting before the password is encoded, so one that is too long is
    // refused before its bytes exist a second time.
    if (auto failure = credential_check(record, &password)) return failure;
    SecretBytes blob(utf16le_bytes(password));
    if (auto failure = credential_check(record, nullptr, &blob.bytes())) return failure;
    return store.write(record, blob.bytes());
}

std::variant<Secret, StoreFailure> credential_read(CredentialStore& store, const CredentialRecord& record) {
    if (auto failure = credential_check(record)) return *failure;
    auto read = store.read(record.target);
    if (auto* failure = std::get_if<StoreFailure>(&read)) return *failure;
    auto& blob = std::get<SecretBytes>(read);
    auto text = text_from_utf16le(blob.bytes());
    // A blob that exists but cannot be decoded is bad_encoding, not not_found, so callers can tell
    // a damaged password from an absent one.
    if (!text) return bad_encoding_failure();
    return std::move(*text);
}

std::optional<StoreFailure> credential_delete(CredentialStore& store, const CredentialRecord& record) {
    if (auto failure = credential_check(record)) return failure;
    return store.remove(record.target);
}

// The other functions here work on the store as they find it; this is the one that calls unlock,
// so it has to come before them when the store may be locked.
std::optional<std::string> open_store(CredentialStore& store) {
    if (auto failure = store.unlock()) return in_credential_manager(*failure);
    return std::nullopt;
}

PasswordRead read_entry_password(CredentialStore& store, const std::string& entry_id) {
    PasswordRead result;
    auto entry = credential_entry(entry_id);
    if (auto* sentence = std::get_if<std::string>(&entry)) {
        result.error = *sentence;
        return result;
    }
    auto read = credential_read(store, std::get<CredentialRecord>(entry));
    if (auto* failure = std::get_if<StoreFailure>(&read)) {
        // A missing credential is an ordinary outcome: password and error both stay empty. Other
        // failures fill in the error.
        if (failure->kind != FailureKind::not_found) result.error = in_credential_manager(*failure);
        return result;
    }
    result.password = std::move(std::get<Secret>(read));
    return result;
}

std::vector<std::uint8_t> utf16le_bytes(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    // Valid UTF-8 needs at most two output bytes for each input byte, so the buffer never grows
    // and leaves no released copy of the password behind.
    out.reserve(utf8.size() * 2);
    auto put = [&out](std::uint32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto step = text::step_utf8(utf8.substr(i));
        std::uint32_t cp = step.code_point;
        i += step.length;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: its upper bits 0x3D give 0xD83D and its lower ten bits 0x200
            // give 0xDE00, stored as 3D D8 00 DE.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

std::optional<Secret> text_from_utf16le(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    // A two-byte unit becomes at most three UTF-8 bytes and a four-byte pair becomes four, so
    // three halves of the blob's size always suffice.
    std::string out;
    // Past the room a string keeps inside itself, so that even a short text is built on the heap, not here.
    out.reserve(std::max<std::size_t>(bytes.size() * 3 / 2, sizeof(std::string)));
    auto unit_at = [&bytes](std::size_t i) { return std::uint32_t(bytes[i]) | (std::uint32_t(bytes[i + 1]) << 8); };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit_at(i);
        // A valid pair is consumed whole further down, so a low surrogate met here has no high one
        // before it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            wipe(out);
            return std::nullopt;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The low half would take bytes i + 2 and i + 3; a high surrogate at the very end of
            // the blob has no partner.
            if (i + 3 >= bytes.size()) {
                wipe(out);
                return std::nullopt;
            }
            std::uint32_t low = unit_at(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                wipe(out);
                return std::nullopt;
            }
            // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The step after it passes
            // over the low half, and the loop's own step over the high one.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        text::append_utf8(out, cp);  // the room reserved above is never outgrown: no moved copy of the secret
    }
    return Secret(std::move(out));
}

}  // namespace pellora::cred
