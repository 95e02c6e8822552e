#include "discovery/units.hpp"

#include <algorithm>
#include <utility>

#include "connection/device_port.hpp"
#include "text/ascii.hpp"

namespace pellora::discovery {
namespace {

std::string address_text(const Sender& sender) {
    if (const auto* v4 = std::get_if<addr::Ipv4Bytes>(&sender.address)) return addr::format_ipv4(*v4);
    return addr::format_ipv6(std::get<addr::Ipv6Bytes>(sender.address));
}

// A device is known by its serial; without one, by its MAC read without letter case.
std::string identity_of(const Unit& unit) {
    if (!unit.serial.empty()) return unit.serial;
    return text::ascii_lower(unit.mac);
}

// Who sent a unit's reply, told apart per link: the same address on two links (a gateway's 192.168.1.1 or
// fe80::1) is two senders.
std::string sender_of(const Unit& unit) {
    if (unit.zone) return unit.from + "%" + std::to_string(*unit.zone);
    return unit.from + " to " + unit.heard_on;
}

// What a unit takes of the room: its bytes in the answer to the page, with the comma that joins it to the next,
// and the object of each address it holds, which in memory outweighs the three bytes an empty one is written
// as.
std::size_t room_taken(const Unit& unit) {
    return unit_json_size(unit) + 1 + unit.addresses.size() * sizeof(std::string);
}

}  // namespace

Unit make_unit(const FindReply& reply, const Sender& sender, std::string heard_on, std::optional<std::uint32_t> zone) {
    Unit unit;
    unit.hostname = reply.hostname;
    unit.model = reply.model;
    unit.version = reply.version;
    unit.serial = reply.serial;
    unit.mac = reply.mac;
    unit.iface = reply.iface;
    unit.addresses = reply.addresses;
    unit.uptime_secs = reply.uptime_secs;
    unit.pubkey = reply.pubkey;
    unit.device_class = reply.device_class;
    unit.from = address_text(sender);
    unit.heard_on = std::move(heard_on);
    unit.zone = zone;
    if (reply.link_local) unit.link_local = addr::format_ipv6(*reply.link_local);
    // Heard over IPv4 the scope of the link is unknown, so a link-local address cannot be dialled from there.
    if (zone && reply.link_local)
        unit.dial = "https://[" + unit.link_local + "%" + std::to_string(*zone) +
                    "]:" + std::to_string(connection::device_port);
    unit.signed_pin = reply.signed_pin;
    if (reply.signed_pin) unit.tls_pin = trust::vouched_key(*reply.signed_pin);
    return unit;
}

void merge_unit(UnitSet& units, Unit unit) {
    std::string identity = identity_of(unit);
    const auto found = units.index_.find(identity);
    if (found == units.index_.end()) {
        if (units.units_.size() >= units.room_.devices) return;
        std::string sender = sender_of(unit);
        const auto added = units.by_sender_.find(sender);
        if (added != units.by_sender_.end() && added->second >= units.room_.devices_per_sender) return;
        const std::size_t size = room_taken(unit);
        if (units.bytes_ + size > units.room_.bytes) return;
        // Only a sender whose device is kept is remembered, so the senders held never outnumber the devices.
        if (added != units.by_sender_.end())
            ++added->second;
        else
            units.by_sender_.emplace(std::move(sender), 1);
        units.bytes_ += size;
        units.sizes_.push_back(size);
        units.index_.emplace(std::move(identity), units.units_.size());
        units.units_.push_back(std::move(unit));
        return;
    }
    const std::size_t place = found->second;
    Unit& kept = units.units_[place];
    bool filled = false;
    if (kept.heard_on.empty() && !unit.heard_on.empty()) {
        kept.heard_on = std::move(unit.heard_on);
        kept.adapter = std::move(unit.adapter);
        kept.from = std::move(unit.from);
        kept.addresses = std::move(unit.addresses);
        filled = true;
    }
    if (!kept.zone && unit.zone) {
        kept.zone = unit.zone;
        kept.adapter6 = std::move(unit.adapter6);
        kept.dial = std::move(unit.dial);
        filled = true;
    }
    if (kept.link_local.empty() && !unit.link_local.empty()) {
        kept.link_local = std::move(unit.link_local);
        filled = true;
    }
    if (!kept.signed_pin && unit.signed_pin) {
        kept.signed_pin = unit.signed_pin;
        kept.tls_pin = std::move(unit.tls_pin);
        filled = true;
    }
    // Each of these fills happens once per device, so what a held device grows by stays bounded too.
    if (filled) {
        const std::size_t size = room_taken(kept);
        units.bytes_ = units.bytes_ - units.sizes_[place] + size;
        units.sizes_[place] = size;
    }
}

std::vector<Unit> UnitSet::take() {
    index_.clear();
    by_sender_.clear();
    sizes_.clear();
    bytes_ = 0;
    return std::exchange(units_, {});
}

void sort_units(std::vector<Unit>& units) {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp), a prefix first.
    std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
        if (a.hostname != b.hostname) return a.hostname < b.hostname;
        return a.serial < b.serial;
    });
}

}  // namespace pellora::discovery
