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

// What one scan keeps of what it hears. An honest network never reaches these bounds: an honest device answers
// each request once from each of its addresses, and the busiest real link holds some hundreds of these devices.
// They are for floods only, so that a host answering with a new identity in every datagram, or replies of
// the most text a datagram can carry, leave the scan, the copy kept as the last scan and the answer to the page
// small, on any number of adapters, without hiding the devices of anyone else.
struct ScanRoom {
    // New devices one sender address on one link may add; more come only from a host that invents them.
    std::size_t devices_per_sender = 4;
    // Devices in all, far beyond any real local network.
    std::size_t devices = 4096;
    // Bytes the devices take in the answer to the page (their JSON form) and the objects of their addresses:
    // some 1 KiB for each of the devices above, while an honest device takes some 600 bytes.
    std::size_t bytes = 4u << 20;
};
inline constexpr ScanRoom scan_room{};

// The units heard, one per device (same serial, else same MAC in any letter case), in the order each device was
// first heard. A device is found by its identity through a hash index, so a reply costs the same to merge however
// many were heard before it. A unit of a device not yet held is dropped when its sender has added its share of
// devices, or when the set holds its room of devices or bytes; the devices held still fill what they lack.
class UnitSet {
public:
    explicit UnitSet(ScanRoom room = scan_room) : room_(room) {}

    std::size_t size() const { return units_.size(); }
    // What the units take, as counted against the room's bytes.
    std::size_t bytes() const { return bytes_; }
    // The units in the order their devices were first heard; the set is left empty.
    std::vector<Unit> take();

private:
    friend void merge_unit(UnitSet& units, Unit unit);

    ScanRoom room_;
    std::vector<Unit> units_;
    std::vector<std::size_t> sizes_;  // what each unit takes of the room, in the order of units_
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::size_t> index_;      // identity -> place in units_
    std::unordered_map<std::string, std::size_t> by_sender_;  // sender on its link -> devices it added
};

// Adds the unit to the set, or, when its device is there already, lets it fill only what that device's first
// sighting lacked.
void merge_unit(UnitSet& units, Unit unit);

// By host name, then serial, compared as bytes; equal units keep their order.
void sort_units(std::vector<Unit>& units);

}  // namespace pellora::discovery
