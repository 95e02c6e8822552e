#pragma once
// What the page sends to open a router: the argument record `req` of open_router.
#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "said/result.hpp"

namespace pellora::session {

struct Open {
    std::string address;  // as typed in Connect To (by MAC: the MAC or link-local address as typed)
    std::uint16_t port = 0;
    std::string user;
    std::optional<std::string> password;  // null or empty: the saved entry's kept password, when allowed
    std::string lang;
    std::string label;
    std::optional<std::string> entry_id;
    std::string port_note;
    std::optional<std::string> mac;
};

// `address` and `port` must be there; every other member may be left out. A member given twice is refused.
Result<void> read_value(const json::Value& value, Open& out);

// Exactly "id" selects Indonesian; anything else ("ID", "id-ID", "") is English.
inline bool is_indonesian(const std::string& lang) { return lang == "id"; }
inline const char* lang_code(const std::string& lang) { return is_indonesian(lang) ? "id" : "en"; }

// The MAC road is taken only for a MAC that is more than blanks.
bool wants_mac_road(const Open& open);

}  // namespace pellora::session
