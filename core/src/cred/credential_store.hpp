#pragma once
// The system's credential store as the entry passwords see it: one generic credential per saved entry, named by
// its target name, holding the password as a byte blob. The program keeps credentials in the Secret Service
// (libsecret); unit tests use an in-memory store. Nothing here ever writes a password to a file of ours.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cred/secret.hpp"

namespace pellora::cred {

// Why a credential operation failed, as the entry passwords classify it.
enum class FailureKind { not_found, no_access, platform, bad_encoding, too_long, invalid };

struct StoreFailure {
    FailureKind kind;
    std::string text;  // the whole sentence, e.g. "Platform secure storage failure: ..."
};

// The four strings that describe one entry's credential.
struct CredentialRecord {
    std::string user;
    std::string target;
    std::string target_alias;
    std::string comment;
};

// The platform calls behind the credential layer. Implementations answer a failure of kind not_found for a
// credential that does not exist; every other failure is no_access or platform.
//
// Only unlock ever asks the person anything (the system's unlock prompt, or the password of a keyring it makes,
// which may wait without end): callers ask it while they hold no lock of the program, in-process or lock file.
// check_open, write, read and remove never prompt: a store found locked (or without a keyring to write into) is a
// no_access refusal, never "not found".
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Makes the store ready for write, read and remove, asking for its unlock where it is locked; no_access when it
    // stays locked (the prompt dismissed). A store without a lock of its own is always ready.
    virtual std::optional<StoreFailure> unlock() { return std::nullopt; }
    // Whether the store is ready now, as unlock left it (it may have been locked again since): nothing when it is,
    // else the no_access refusal write would meet. Reads no secret and asks nothing.
    virtual std::optional<StoreFailure> check_open() { return std::nullopt; }
    virtual std::optional<StoreFailure> write(const CredentialRecord& record,
                                              const std::vector<std::uint8_t>& blob) = 0;
    virtual std::variant<SecretBytes, StoreFailure> read(const std::string& target) = 0;
    virtual std::optional<StoreFailure> remove(const std::string& target) = 0;
};

// The Secret Service store of the signed-in user (libsecret), the one the program uses.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace pellora::cred
