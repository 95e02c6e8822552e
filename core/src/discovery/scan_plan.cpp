#include "discovery/scan_plan.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "discovery/units.hpp"

namespace pellora::discovery {
namespace {

bool is_loopback(const AdapterAddress& entry) {
    if (const auto* v4 = std::get_if<addr::Ipv4Bytes>(&entry.address)) return (*v4)[0] == 127;
    return std::get<addr::Ipv6Bytes>(entry.address) == addr::Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

bool is_link_local(const addr::Ipv6Bytes& address) { return address[0] == 0xFE && (address[1] & 0xC0) == 0x80; }

// The link a local IPv4 address reaches: its network (the prefix's bits, then the prefix's length), and for a
// link-local address (169.254.0.0/16) its adapter too, since every adapter's link-local network is a link of its
// own whatever its number.
std::tuple<std::uint32_t, std::uint8_t, std::string> link_of(const LocalV4& local) {
    const std::uint32_t address = (std::uint32_t{local.address[0]} << 24) | (std::uint32_t{local.address[1]} << 16) |
                                  (std::uint32_t{local.address[2]} << 8) | local.address[3];
    const std::uint8_t prefix = std::min<std::uint8_t>(local.prefix, 32);
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    const bool link_local = local.address[0] == 169 && local.address[1] == 254;
    return {address & mask, prefix, link_local ? local.name : std::string()};
}

}  // namespace

void assign_rooms(ScanPlan& plan) {
    std::map<std::tuple<std::uint32_t, std::uint8_t, std::string>, std::size_t> v4_rooms;
    std::size_t rooms = 0;
    for (LocalV4& local : plan.v4) {
        const auto [place, fresh] = v4_rooms.try_emplace(link_of(local), rooms);
        if (fresh) ++rooms;
        local.room = place->second;
    }
    // An adapter's first IPv4 address names the link it reaches; adapters that reach one link by IPv4 reach it by
    // IPv6 too.
    std::map<std::size_t, std::size_t> v6_rooms;  // room of the adapter's first IPv4 address -> IPv6 room
    for (LocalV6& local : plan.v6) {
        const auto first =
            std::find_if(plan.v4.begin(), plan.v4.end(), [&](const LocalV4& v4) { return v4.name == local.name; });
        if (first == plan.v4.end()) {
            local.room = rooms++;
            continue;
        }
        const auto [place, fresh] = v6_rooms.try_emplace(first->room, rooms);
        if (fresh) ++rooms;
        local.room = place->second;
    }
    plan.rooms = rooms;
}

std::vector<std::shared_ptr<SharedRoom>> make_rooms(const ScanPlan& plan) {
    std::vector<std::shared_ptr<SharedRoom>> rooms;
    const ScanRoom limits = room_of_scan(plan.rooms);
    for (std::size_t i = 0; i < plan.rooms; ++i) rooms.push_back(std::make_shared<SharedRoom>(limits));
    return rooms;
}

ScanPlan plan_scan(const std::vector<AdapterAddress>& listing) {
    ScanPlan plan;
    for (const auto& entry : listing) {
        if (is_loopback(entry)) continue;
        if (const auto* v4 = std::get_if<addr::Ipv4Bytes>(&entry.address))
            plan.v4.push_back(LocalV4{entry.name, *v4, entry.prefix});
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
    assign_rooms(plan);
    return plan;
}

Neighbours finish_scan(const ScanPlan& plan, std::vector<V4Outcome> v4, std::vector<V6Outcome> v6,
                       const trust::KnownUnits& known) {
    ScanPlan roomed = plan;
    assign_rooms(roomed);
    const auto rooms = make_rooms(roomed);
    std::size_t rank = 0;
    for (std::size_t i = 0; i < v4.size() && i < roomed.v4.size(); ++i, ++rank)
        if (v4[i])
            for (auto& unit : *v4[i]) rooms[roomed.v4[i].room]->merge(std::move(unit), rank);
    std::vector<bool> held(roomed.v6.size(), false);
    for (std::size_t i = 0; i < v6.size() && i < roomed.v6.size(); ++i, ++rank) {
        if (!v6[i]) continue;
        if (!*v6[i]) {
            held[i] = true;
            continue;
        }
        for (auto& unit : **v6[i]) rooms[roomed.v6[i].room]->merge(std::move(unit), rank);
    }
    return finish_rooms(roomed, rooms, held, known);
}

Neighbours finish_rooms(const ScanPlan& plan, const std::vector<std::shared_ptr<SharedRoom>>& rooms,
                        const std::vector<bool>& held, const trust::KnownUnits& known) {
    Neighbours n;
    // Each room keeps its limits here as it did while its threads heard, so what one link or family brought never
    // pushes out another's (see ScanRoom), and all of them together hold no more than the scan's total. The rooms
    // come in order of their first share, IPv4 ones first.
    UnitSet heard(room_of_scan(plan.rooms));
    for (std::size_t room = 0; room < rooms.size(); ++room)
        for (auto& [unit, rank] : rooms[room]->take()) merge_unit(heard, std::move(unit), room, rank);
    std::vector<std::uint32_t> held_scopes;
    for (std::size_t i = 0; i < held.size() && i < plan.v6.size(); ++i)
        if (held[i]) held_scopes.push_back(plan.v6[i].scope);
    n.units = heard.take();

    for (Unit& unit : n.units) {
        unit.key_state = trust::unit_key_state(known, unit.serial, unit.pubkey);
        unit.binding = trust::check_unit_binding(unit.key_state, unit.pubkey, unit.serial, unit.signed_pin);
    }
    sort_units(n.units);

    // Each address and scope names its first listed adapter, looked up once per unit whatever the shares.
    std::map<std::string, std::string> v4_names;
    for (const LocalV4& local : plan.v4) v4_names.try_emplace(addr::format_ipv4(local.address), local.name);
    std::map<std::uint32_t, std::string> v6_names;
    for (const LocalV6& local : plan.v6) v6_names.try_emplace(local.scope, local.name);
    for (Unit& unit : n.units) {
        if (const auto named = v4_names.find(unit.heard_on); named != v4_names.end()) unit.adapter = named->second;
        if (unit.zone)
            if (const auto named = v6_names.find(*unit.zone); named != v6_names.end()) unit.adapter6 = named->second;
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
