#pragma once
// The vault side of the entry passwords held in memory, for tests that need a vault that is unlocked (or
// locked at will) without a vault file.
#include <map>
#include <string>

#include "book/passwords.hpp"
#include "said/said.hpp"

namespace pellora {

class MemoryVault final : public VaultAccess {
public:
    bool open = true;
    std::map<std::string, std::string> secrets;

    Result<bool> unlocked() override { return open; }
    Result<std::optional<cred::Secret>> read(const std::string& id) override {
        if (!open) return fail(said::unlock_first);
        auto found = secrets.find(id);
        if (found == secrets.end()) return std::optional<cred::Secret>();
        return std::optional<cred::Secret>(cred::Secret(found->second));
    }
    Result<void> put(const std::string& id, const cred::Secret& password) override {
        if (!open) return fail(said::unlock_first);
        secrets[id] = password.text();
        return ok();
    }
    Result<void> remove(const std::string& id) override {
        if (open) secrets.erase(id);
        return ok();
    }
};

}  // namespace pellora
