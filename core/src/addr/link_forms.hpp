#pragma once
// The two forms of a device's address that are never dialled as typed: a MAC address and a scoped IPv6
// link-local address. A device named either way is reached through the discovery scan instead.
#include "addr/ip_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::addr {

// Six pairs of hexadecimal digits joined by ":" or by "-" (not both), answered as six lower-case pairs
// joined by ":".
std::optional<std::string> parse_mac(std::string_view text);

struct LinkLocal {
    Ipv6Bytes address;   // within fe80::/10
    std::uint32_t zone;  // the index of the network adapter through which it is reached
    bool operator==(const LinkLocal&) const = default;
};

// "fe80::1%12" or "[fe80::1%12]": an IPv6 address within fe80::/10 with a numeric zone.
std::optional<LinkLocal> parse_link_local(std::string_view text);

// An unsigned 32-bit decimal number with an optional leading "+" and nothing else.
std::optional<std::uint32_t> parse_zone_index(std::string_view text);

}  // namespace pellora::addr
