#pragma once
// Turning replies into units, and one unit per device: a device heard by several adapters, or over both IPv4
// and IPv6, becomes one Unit whose base is its first sighting.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "addr/ip_text.hpp"
#include "discovery/datagram.hpp"
#include "discovery/unit.hpp"

namespace pellora::discovery {

// Who sent a datagram: its address, port and, for an IPv6 sender, the scope it came in on.
struct Sender {
    std::variant<addr::Ipv4Bytes, addr::Ipv6Bytes> address;
    std::uint16_t port = 0;
    std::uint32_t scope = 0;
};

// The port of a device's HTTPS interface at its link-local address.

// One Unit of one reply; key_state, adapter and adapter6 stay empty and binding absent until the scan judges
// it. A dial address is made only for an IPv6 sighting (a zone) whose reply carries a link-local address.
Unit make_unit(const FindReply& reply, const Sender& sender, std::string heard_on, std::optional<std::uint32_t> zone);

// Adds the unit to the list, or, when a unit of the same device (same serial, else same MAC in any letter case)
// is there already, lets it fill only what that one's first sighting lacked.
void merge_unit(std::vector<Unit>& units, Unit unit);

// By host name, then serial, compared as bytes; equal units keep their order.
void sort_units(std::vector<Unit>& units);

}  // namespace pellora::discovery
