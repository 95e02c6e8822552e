#pragma once
// The credential layer of the entry passwords: one generic credential per saved entry whose password is kept in
// the system's credential store, named "<entry id>.Kelvra Pellora", with the entry id as user name and the
// password as UTF-16 little-endian bytes. Every operation checks the platform's limits first.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cred/credential_store.hpp"
#include "product/product.hpp"

namespace pellora::cred {

inline constexpr std::string_view service_name = product::name;
// Names the code that writes the credential, within the platform's 256-byte limit for comments.
inline constexpr std::string_view credential_comment = "Kelvra Pellora credential layer 1.0";

StoreFailure not_found_failure();
StoreFailure platform_failure(const std::string& code_text);
StoreFailure no_access_failure(const std::string& code_text);
StoreFailure bad_encoding_failure();

// The platform's limits on a credential, checked in this order: user, target, target alias, comment, then the
// blob or the password (counted in UTF-16 code units, two bytes each) when one is given.
std::optional<StoreFailure> credential_check(const CredentialRecord& record, const std::string* password = nullptr,
                                             const std::vector<std::uint8_t>* blob = nullptr);

// The record of one entry's credential, or "Credential Manager: {}" when it breaks a limit.
std::variant<CredentialRecord, std::string> credential_entry(const std::string& entry_id);
// The record of the former copy that an unfinished change keeps beside the entry's credential: the same user, a
// target of its own naming the change (`token`), which no entry reads as its password.
std::variant<CredentialRecord, std::string> former_credential_entry(const std::string& entry_id,
                                                                    std::string_view token);

std::optional<StoreFailure> credential_write(CredentialStore& store, const CredentialRecord& record,
                                             const std::string& password);
// The password, or a failure; not_found when no credential exists.
std::variant<Secret, StoreFailure> credential_read(CredentialStore& store, const CredentialRecord& record);
std::optional<StoreFailure> credential_delete(CredentialStore& store, const CredentialRecord& record);

// The store made ready for the calls that follow, asking for its unlock where it is locked (the system's prompt,
// which may wait for the person without end): only for a caller that holds no lock file. "Credential Manager: {}"
// when it stays locked.
std::optional<std::string> open_store(CredentialStore& store);

// What a read of a kept password gives: the password, none, or a sentence.
struct PasswordRead {
    std::optional<Secret> password;
    std::optional<std::string> error;
};

// The password kept for an entry id in the credential store; none when there is no credential.
PasswordRead read_entry_password(CredentialStore& store, const std::string& entry_id);

// The password as UTF-16 little-endian bytes without terminator; its text must be valid UTF-8.
std::vector<std::uint8_t> utf16le_bytes(std::string_view utf8);
// The bytes read back as UTF-8 text; nothing for an odd length or an unpaired surrogate.
std::optional<Secret> text_from_utf16le(const std::vector<std::uint8_t>& bytes);

}  // namespace pellora::cred
