#pragma once
// A kept password handed to a session process on its standard input, for one entry. Its bytes are
// overwritten with zeros when it goes, also when it goes unused.
#include <string>

#include "cred/secret.hpp"

namespace pellora::state {

class HandedPassword {
public:
    HandedPassword(std::string entry_id, std::string&& password)
        : entry_id_(std::move(entry_id)), password_(std::move(password)) {}
    HandedPassword(const HandedPassword&) = delete;
    HandedPassword& operator=(const HandedPassword&) = delete;
    HandedPassword(HandedPassword&& other) noexcept = default;
    HandedPassword& operator=(HandedPassword&&) = delete;

    const std::string& entry_id() const { return entry_id_; }
    const cred::Secret& password() const { return password_; }

private:
    std::string entry_id_;
    cred::Secret password_;  // wipes the parameter it is made from: a short text is copied, not moved
};

}  // namespace pellora::state
