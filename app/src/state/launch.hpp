#pragma once
// The start request: what the command line asked the launcher page to fill in, taken once by take_launch.
#include <optional>
#include <string>

namespace pellora::state {

struct Prefill {
    std::string address;
    std::string user;  // empty when the command line named no user
};

struct Launch {
    std::optional<Prefill> prefill;  // present only when an address was kept
    std::optional<std::string> entry;
    bool cmdline_refused = false;
};

}  // namespace pellora::state
