#pragma once
// A kept password handed to a session process on its standard input, for one entry. Its bytes are
// overwritten with zeros when it goes, also when it goes unused.
#include <string>

#include "cred/secret.hpp"

namespace pellora::state {

class HandedPassword {
public:
    HandedPassword(std::string entry_id, std::string password)
        : entry_id_(std::move(entry_id)), password_(std::move(password)) {
        cred::wipe(password);  // a short text is copied, not moved, and would stay behind in the parameter
    }
    ~HandedPassword() { cred::wipe(password_); }
    HandedPassword(const HandedPassword&) = delete;
    HandedPassword& operator=(const HandedPassword&) = delete;
    HandedPassword(HandedPassword&& other) noexcept
        : entry_id_(std::move(other.entry_id_)), password_(std::move(other.password_)) {
        cred::wipe(other.password_);
    }
    HandedPassword& operator=(HandedPassword&&) = delete;

    const std::string& entry_id() const { return entry_id_; }
    const std::string& password() const { return password_; }

private:
    std::string entry_id_;
    std::string password_;
};

}  // namespace pellora::state
