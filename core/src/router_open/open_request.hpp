#pragma once
// What the page sends to open a router: the argument record `req` of open_router.
#include <cstdint>
#include <optional>
#include <string>

#include "cred/secret.hpp"
#include "json/value.hpp"
#include "result/result.hpp"

namespace pellora::router_open {

struct Open {
    std::string address;  // as typed in Connect To (by MAC: the MAC or link-local address as typed)
    std::uint16_t port = 0;
    std::string user;
    std::optional<cred::Secret> password;  // null or empty: the saved entry's kept password, when allowed
    std::string lang;                      // said::language_of reads it
    std::string label;
    std::optional<std::string> entry_id;
    std::string port_note;
    std::optional<std::string> mac;
};

// `address` and `port` must be there; every other member may be left out. A member given twice is refused.
Result<void> read_value(const json::Value& value, Open& out);

// The MAC road is taken only for a MAC that is more than blanks.
bool wants_mac_road(const Open& open);

}  // namespace pellora::router_open
