#pragma once
// The fixed parts of a neighbour scan around its threads: which local addresses are asked (one request per
// IPv4 address and one per IPv6 adapter), which room of the scan each thread's units go to, and how the rooms'
// units become one ordered, judged record.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/adapters.hpp"
#include "discovery/unit.hpp"
#include "discovery/units.hpp"
#include "trust/known_units.hpp"

namespace pellora::discovery {

struct LocalV4 {
    std::string name;
    addr::Ipv4Bytes address{};
    std::uint8_t prefix = 32;  // of the address's network
    std::size_t room = 0;      // of the scan, see assign_rooms
};

struct LocalV6 {
    std::string name;
    addr::Ipv6Bytes address{};
    std::uint32_t scope = 0;
    std::size_t room = 0;
};

struct ScanPlan {
    std::vector<LocalV4> v4;  // by address, each address once, from its first listed adapter
    std::vector<LocalV6> v6;  // by scope, each adapter once, from its first listed link-local address
    std::size_t rooms = 0;
};

// The plan with its rooms assigned.
ScanPlan plan_scan(const std::vector<AdapterAddress>& listing);

// Gives each share of the plan its room (see ScanRoom): the IPv4 addresses of one network share one, in the order
// their networks first come; then the adapters asked over IPv6 whose first IPv4 address lies in one network share
// one, and each adapter without an IPv4 address has its own.
void assign_rooms(ScanPlan& plan);

// The plan's rooms, each with its part of the scan's total.
std::vector<std::shared_ptr<SharedRoom>> make_rooms(const ScanPlan& plan);

// How one thread ended: nothing when a fault escaped it.
using V4Outcome = std::optional<std::vector<Unit>>;
// How one IPv6 thread ended: nothing when a fault escaped it; a held request is an inner nothing.
using V6Outcome = std::optional<std::optional<std::vector<Unit>>>;

// Merges the rooms' units in the plan's order of rooms (IPv4 first, so a device's IPv4 sighting is its base),
// each room within its limits; judges every unit's device key against the known ones, sorts them and names their
// adapters. `held` says for each IPv6 share of the plan whether the send limit held its request back.
Neighbours finish_rooms(const ScanPlan& plan, const std::vector<std::shared_ptr<SharedRoom>>& rooms,
                        const std::vector<bool>& held, const trust::KnownUnits& known);

// The same from the threads' units, each thread's merged into its room in the plan's order.
Neighbours finish_scan(const ScanPlan& plan, std::vector<V4Outcome> v4, std::vector<V6Outcome> v6,
                       const trust::KnownUnits& known);

}  // namespace pellora::discovery
