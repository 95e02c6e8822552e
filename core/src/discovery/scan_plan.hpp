#pragma once
// The fixed parts of a neighbour scan around its threads: which local addresses are asked (one request per
// IPv4 address and one per IPv6 adapter), and how the threads' units become one ordered, judged record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/adapters.hpp"
#include "discovery/unit.hpp"
#include "trust/known_units.hpp"

namespace pellora::discovery {

struct LocalV4 {
    std::string name;
    addr::Ipv4Bytes address{};
};

struct LocalV6 {
    std::string name;
    addr::Ipv6Bytes address{};
    std::uint32_t scope = 0;
};

struct ScanPlan {
    std::vector<LocalV4> v4;  // by address, each address once, from its first listed adapter
    std::vector<LocalV6> v6;  // by scope, each adapter once, from its first listed link-local address
};

ScanPlan plan_scan(const std::vector<AdapterAddress>& listing);

// How one thread ended: nothing when a fault escaped it.
using V4Outcome = std::optional<std::vector<Unit>>;
// How one IPv6 thread ended: nothing when a fault escaped it; a held request is an inner nothing.
using V6Outcome = std::optional<std::optional<std::vector<Unit>>>;

// Merges the threads' units in the plan's order (IPv4 first, so a device's IPv4 sighting is its base), each
// thread's units one share of the scan within a room of its own; judges every unit's device key against the
// known ones, sorts them and names their adapters.
Neighbours finish_scan(const ScanPlan& plan, std::vector<V4Outcome> v4, std::vector<V6Outcome> v6,
                       const trust::KnownUnits& known);

}  // namespace pellora::discovery
