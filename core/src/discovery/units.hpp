#pragma once
// Turning replies into units, and one unit per device: a device heard by several adapters, or over both IPv4
// and IPv6, becomes one Unit whose base is its first sighting.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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

// One Unit of one reply; key_state, adapter and adapter6 stay empty and binding absent until the scan judges
// it. A dial address is made only for an IPv6 sighting (a zone) whose reply carries a link-local address.
Unit make_unit(const FindReply& reply, const Sender& sender, std::string heard_on, std::optional<std::uint32_t> zone);

// The most devices kept of the answers to one request (one scan thread): far more Kelvra devices than answer on
// any real local link, and few enough that one host answering with a new serial in every datagram leaves the
// scan, the copy kept as the last scan and the answer to the page small. A whole scan keeps at most this many per
// request it sent, so that a flood on one link leaves room for the devices of the others.
inline constexpr std::size_t most_units_per_request = 256;

// The units heard, one per device (same serial, else same MAC in any letter case), in the order each device was
// first heard. A device is found by its identity through a hash index, so a reply costs the same to merge however
// many were heard before it. Once the set holds its room of devices, a unit of a device not in it is dropped;
// the devices in it still fill what they lack.
class UnitSet {
public:
    explicit UnitSet(std::size_t room) : room_(room) {}

    // The units in the order their devices were first heard; the set is left empty.
    std::vector<Unit> take();

private:
    friend void merge_unit(UnitSet& units, Unit unit);

    std::size_t room_;
    std::vector<Unit> units_;
    std::unordered_map<std::string, std::size_t> index_;  // identity -> place in units_
};

// Adds the unit to the set, or, when its device is there already, lets it fill only what that device's first
// sighting lacked.
void merge_unit(UnitSet& units, Unit unit);

// By host name, then serial, compared as bytes; equal units keep their order.
void sort_units(std::vector<Unit>& units);

}  // namespace pellora::discovery
