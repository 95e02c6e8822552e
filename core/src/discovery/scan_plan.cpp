#include "discovery/scan_plan.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "discovery/units.hpp"

namespace pellora::discovery {
namespace {

bool is_loopback(const AdapterAddress& entry) {
    if (const auto* v4 = std::get_if<addr::Ipv4Bytes>(&entry.address)) return (*v4)[0] == 127;
    return std::get<addr::Ipv6Bytes>(entry.address) == addr::Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

bool is_link_local(const addr::Ipv6Bytes& address) { return address[0] == 0xFE && (address[1] & 0xC0) == 0x80; }

std::string v6_text(const LocalV6& local) {
    return addr::format_ipv6(local.address) + "%" + std::to_string(local.scope);
}

// The key each serial's first line names, found at once for each unit however long known_units is.
std::unordered_map<std::string_view, std::string_view> first_keys(const trust::KnownUnits& known) {
    std::unordered_map<std::string_view, std::string_view> keys;
    keys.reserve(known.size());
    for (const auto& [serial, key] : known) keys.try_emplace(serial, key);
    return keys;
}

}  // namespace

void assign_rooms(ScanPlan& plan) {
    // Two adapters may bear one network number and reach two links (fresh routers at one factory network), so
    // a room never spans adapters; the addresses of one adapter reach its one link.
    std::map<std::string, std::size_t> v4_rooms;
    std::size_t rooms = 0;
    for (LocalV4& local : plan.v4) {
        const auto [place, fresh] = v4_rooms.try_emplace(local.name, rooms);
        if (fresh) ++rooms;
        local.room = place->second;
    }
    for (LocalV6& local : plan.v6) local.room = rooms++;
    plan.rooms = rooms;
}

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
    assign_rooms(plan);
    return plan;
}

Neighbours finish_rooms(const ScanPlan& plan, ScanRooms& rooms, const std::vector<bool>& held,
                        const trust::KnownUnits& known, const std::vector<bool>& unheard) {
    Neighbours n;
    // The rooms hold no more than the scan's total, so what follows costs no more however many adapters and
    // addresses the PC has. The units come ordered by name (nothing below changes a name or serial), each moved
    // once into the record.
    n.units = rooms.take_by_name();
    std::vector<std::uint32_t> held_scopes;
    for (std::size_t i = 0; i < held.size() && i < plan.v6.size(); ++i)
        if (held[i]) held_scopes.push_back(plan.v6[i].scope);

    const auto keys = first_keys(known);
    for (Unit& unit : n.units) {
        const auto named = keys.find(unit.serial);
        unit.key_state = named == keys.end() ? "first" : named->second == unit.pubkey ? "pinned" : "CHANGED";
        // The rooms judged every signature they kept as they heard it: only the key state is new here.
        if (!unit.signed_pin) {
            unit.binding = trust::Binding::absent;
        } else if (awaits_judgement(unit)) {
            unit.binding = trust::check_unit_binding(unit.key_state, unit.pubkey, unit.serial, unit.signed_pin);
        } else {
            unit.binding = trust::binding_of(unit.key_state, unit.binding != trust::Binding::bad);
        }
    }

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
    for (const LocalV6& local : plan.v6) n.locals6.emplace_back(local.name, v6_text(local));
    for (std::size_t i = 0; i < unheard.size(); ++i) {
        if (!unheard[i]) continue;
        if (i < plan.v4.size()) {
            n.unheard.emplace_back(plan.v4[i].name, addr::format_ipv4(plan.v4[i].address));
        } else if (i - plan.v4.size() < plan.v6.size()) {
            const LocalV6& local = plan.v6[i - plan.v4.size()];
            n.unheard.emplace_back(local.name, v6_text(local));
        }
    }
    return n;
}

}  // namespace pellora::discovery
