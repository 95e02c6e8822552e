#include "discovery/scan_plan.hpp"

#include <algorithm>

#include "discovery/units.hpp"

namespace pellora::discovery {
namespace {

bool is_loopback(const AdapterAddress& entry) {
    if (const auto* v4 = std::get_if<addr::Ipv4Bytes>(&entry.address)) return (*v4)[0] == 127;
    return std::get<addr::Ipv6Bytes>(entry.address) == addr::Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

bool is_link_local(const addr::Ipv6Bytes& address) { return address[0] == 0xFE && (address[1] & 0xC0) == 0x80; }

}  // namespace

ScanPlan plan_scan(const std::vector<AdapterAddress>& listing) {
    ScanPlan plan;
    for (const auto& entry : listing) {
        if (is_loopback(entry)) continue;
        if (const auto* v4 = std::get_if<addr::Ipv4Bytes>(&entry.address)) plan.v4.push_back(LocalV4{entry.name, *v4});
    }
    // Array comparison is numeric with the first octet most significant.
    std::stable_sort(plan.v4.begin(), plan.v4.end(),
                     [](const LocalV4& a, const LocalV4& b) { return a.address < b.address; });
    plan.v4.erase(std::unique(plan.v4.begin(), plan.v4.end(),
                              [](const LocalV4& a, const LocalV4& b) { return a.address == b.address; }),
                  plan.v4.end());

    for (const auto& entry : listing) {
        if (is_loopback(entry) || !entry.index) continue;
        const auto* v6 = std::get_if<addr::Ipv6Bytes>(&entry.address);
        if (v6 && is_link_local(*v6)) plan.v6.push_back(LocalV6{entry.name, *v6, *entry.index});
    }
    std::stable_sort(plan.v6.begin(), plan.v6.end(),
                     [](const LocalV6& a, const LocalV6& b) { return a.scope < b.scope; });
    plan.v6.erase(std::unique(plan.v6.begin(), plan.v6.end(),
                              [](const LocalV6& a, const LocalV6& b) { return a.scope == b.scope; }),
                  plan.v6.end());
    return plan;
}

Neighbours finish_scan(const ScanPlan& plan, std::vector<V4Outcome> v4, std::vector<V6Outcome> v6,
                       const trust::KnownUnits& known) {
    Neighbours n;
    // Each thread's units are one share with a room of its own: one local IPv4 address's broadcast or one
    // adapter's IPv6 link, so that what one link or family brought never pushes out another's (see ScanRoom).
    UnitSet heard;
    std::size_t share = 0;
    for (auto& outcome : v4) {
        if (outcome)
            for (auto& unit : *outcome) merge_unit(heard, std::move(unit), share);
        ++share;
    }
    std::vector<std::uint32_t> held_scopes;
    for (std::size_t i = 0; i < v6.size() && i < plan.v6.size(); ++i, ++share) {
        if (!v6[i]) continue;
        if (!*v6[i]) {
            held_scopes.push_back(plan.v6[i].scope);
            continue;
        }
        for (auto& unit : **v6[i]) merge_unit(heard, std::move(unit), share);
    }
    n.units = heard.take();

    for (Unit& unit : n.units) {
        unit.key_state = trust::unit_key_state(known, unit.serial, unit.pubkey);
        unit.binding = trust::check_unit_binding(unit.key_state, unit.pubkey, unit.serial, unit.signed_pin);
    }
    sort_units(n.units);

    for (Unit& unit : n.units) {
        auto v4_named = std::find_if(plan.v4.begin(), plan.v4.end(),
                                     [&](const LocalV4& l) { return addr::format_ipv4(l.address) == unit.heard_on; });
        if (v4_named != plan.v4.end()) unit.adapter = v4_named->name;
        if (unit.zone) {
            auto v6_named =
                std::find_if(plan.v6.begin(), plan.v6.end(), [&](const LocalV6& l) { return l.scope == *unit.zone; });
            if (v6_named != plan.v6.end()) unit.adapter6 = v6_named->name;
        }
    }

    for (const LocalV4& local : plan.v4) {
        const bool has_v6 =
            std::any_of(plan.v6.begin(), plan.v6.end(), [&](const LocalV6& l) { return l.name == local.name; });
        if (has_v6) continue;
        if (!n.no_v6.empty() && n.no_v6.back() == local.name) continue;
        n.no_v6.push_back(local.name);
    }
    for (std::uint32_t scope : held_scopes) {
        auto named = std::find_if(plan.v6.begin(), plan.v6.end(), [&](const LocalV6& l) { return l.scope == scope; });
        if (named != plan.v6.end()) n.held.push_back(named->name);
    }
    for (const LocalV4& local : plan.v4) n.locals.emplace_back(local.name, addr::format_ipv4(local.address));
    for (const LocalV6& local : plan.v6)
        n.locals6.emplace_back(local.name, addr::format_ipv6(local.address) + "%" + std::to_string(local.scope));
    return n;
}

}  // namespace pellora::discovery
