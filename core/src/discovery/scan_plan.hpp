#pragma once
// The fixed parts of a neighbour scan around its threads: which local addresses are asked (one request per
// IPv4 address and one per IPv6 adapter), which room of the scan each thread's units go to, and how the rooms'
// units become one ordered, judged record.
#include <cstdint>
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
    std::size_t room = 0;  // of the scan, see assign_rooms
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

// Gives each share of the plan its room (see ScanBounds): the IPv4 addresses of one adapter share its IPv4 room,
// in the order the adapters first come; then each adapter asked over IPv6 has an IPv6 room of its own.
void assign_rooms(ScanPlan& plan);

// Merges the units that the rooms hold (IPv4 sightings the base of a device, whichever thread heard it first),
// judges every unit's device key against the known ones (its signature was checked in its room), sorts them and
// names their adapters. `held` says for each IPv6 share of the plan whether the send limit held its request back;
// `unheard`, for each share (the IPv4 ones, then the IPv6 ones), whether it could not listen at all.
Neighbours finish_rooms(const ScanPlan& plan, ScanRooms& rooms, const std::vector<bool>& held,
                        const trust::KnownUnits& known, const std::vector<bool>& unheard = {});

}  // namespace pellora::discovery
