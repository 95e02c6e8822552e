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

// Lets a later sighting of a held device fill only what its first one lacked; says whether it filled anything.
// Each of these fills happens once per device, so what a held device grows by stays bounded.
bool fill(Unit& kept, Unit&& unit) {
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
    return filled;
}

constexpr std::size_t no_rank = static_cast<std::size_t>(-1);

}  // namespace

ScanRoom room_of_scan(std::size_t rooms, ScanTotal total) {
    ScanRoom room;
    if (rooms == 0) return room;
    room.devices = std::min(room.devices, total.devices / rooms);
    room.bytes = std::min(room.bytes, total.bytes / rooms);
    return room;
}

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

void UnitSet::set_load(const std::string& key, Sender& sender, Load after) {
    Share& share = shares_[sender.share];
    const Load before = sender.load;
    // Only who holds a device is ranked, so the ranking never outnumbers the devices.
    if (before.devices > 0) {
        share.by_devices.erase({before.devices, key});
        share.by_bytes.erase({before.bytes, key});
    }
    if (after.devices > 0) {
        share.by_devices.emplace(after.devices, key);
        share.by_bytes.emplace(after.bytes, key);
    }
    share.load.devices = share.load.devices - before.devices + after.devices;
    share.load.bytes = share.load.bytes - before.bytes + after.bytes;
    bytes_ = bytes_ - before.bytes + after.bytes;
    sender.load = after;
}

std::optional<std::uint64_t> UnitSet::giving_way(Measure measure, const Share& share, const std::string& sender,
                                                 std::size_t size) const {
    const auto& most = measure == Measure::devices ? share.by_devices : share.by_bytes;
    if (most.empty()) return std::nullopt;
    const auto& [holds, key] = *most.rbegin();
    if (key == sender) return std::nullopt;
    const auto newcomer = senders_.find(sender);
    const Load own = newcomer == senders_.end() ? Load{} : newcomer->second.load;
    // The sender holding the most gives up its last device, when what it keeps afterwards is still no less than
    // what the newcomer's sender will hold with it.
    const std::uint64_t place = senders_.at(key).units.back();
    const std::size_t taken = measure == Measure::devices ? 1 : held_.at(place).size;
    const std::size_t after = (measure == Measure::devices ? own.devices : own.bytes) + size;
    if (holds < taken + after) return std::nullopt;
    return place;
}

bool UnitSet::make_way(Measure measure, std::size_t share, const std::string& sender, std::size_t size) {
    for (;;) {
        const Share& in = shares_[share];
        const bool full =
            measure == Measure::devices ? in.load.devices + 1 > room_.devices : in.load.bytes + size > room_.bytes;
        if (!full) return true;
        const auto place = giving_way(measure, in, sender, measure == Measure::devices ? 1 : size);
        if (!place) return false;
        drop(*place);
    }
}

void UnitSet::drop(std::uint64_t place) {
    const auto found = held_.find(place);
    Held& held = found->second;
    index_.erase(identity_of(held.unit));
    const auto owner = senders_.find(held.sender);
    Sender& sender = owner->second;
    sender.units.pop_back();  // a sender gives way with its last device, always the one dropped here
    set_load(held.sender, sender, Load{sender.load.devices - 1, sender.load.bytes - held.size});
    if (sender.units.empty()) senders_.erase(owner);
    held_.erase(found);
}

void merge_unit(UnitSet& units, Unit unit, std::size_t share, std::size_t rank) {
    std::string identity = identity_of(unit);
    const auto found = units.index_.find(identity);
    if (found == units.index_.end()) {
        std::string sender = sender_of(unit);
        const auto added = units.senders_.find(sender);
        const UnitSet::Load before = added == units.senders_.end() ? UnitSet::Load{} : added->second.load;
        if (before.devices >= units.room_.devices_per_sender) return;
        // A full room refuses most of a flood before its unit is measured, which costs more than the rest.
        const UnitSet::Share& room = units.shares_[share];
        if (room.load.devices + 1 > units.room_.devices &&
            !units.giving_way(UnitSet::Measure::devices, room, sender, 1))
            return;
        const std::size_t size = room_taken(unit);
        if (size > units.room_.bytes || before.bytes + size > units.room_.bytes_per_sender) return;
        if (!units.make_way(UnitSet::Measure::devices, share, sender, 1)) return;
        if (!units.make_way(UnitSet::Measure::bytes, share, sender, size)) return;
        // Only a sender whose device is kept is remembered, so the senders held never outnumber the devices.
        const auto [place, fresh] = units.senders_.try_emplace(sender);
        UnitSet::Sender& holder = place->second;
        if (fresh) holder.share = share;
        const std::uint64_t order = units.next_++;
        holder.units.push_back(order);
        units.set_load(sender, holder, UnitSet::Load{holder.load.devices + 1, holder.load.bytes + size});
        units.index_.emplace(std::move(identity), order);
        const std::size_t zone_rank = unit.zone ? rank : no_rank;
        units.held_.emplace(order, UnitSet::Held{std::move(unit), size, std::move(sender), rank, zone_rank});
        return;
    }
    UnitSet::Held& held = units.held_.at(found->second);
    Unit& kept = held.unit;
    const bool v4 = !unit.heard_on.empty();
    if (v4 && !kept.heard_on.empty() && rank < held.rank) {
        // An earlier thread's IPv4 sighting: it becomes the base, and the one held fills what it lacks.
        Unit base = std::move(unit);
        fill(base, Unit(kept));
        const std::size_t size = room_taken(base);
        if (units.fits(held, size)) {
            kept = std::move(base);
            held.rank = rank;
            units.resize(held, size);
        }
        return;
    }
    if (unit.zone && kept.zone && rank < held.zone_rank) {
        // An earlier thread's IPv6 sighting: its zone, or its whole base when the device was heard over IPv6 only.
        Unit base = std::move(unit);
        if (kept.heard_on.empty()) {
            fill(base, Unit(kept));
        } else {
            Unit zoned = kept;
            zoned.zone = base.zone;
            zoned.adapter6 = std::move(base.adapter6);
            zoned.dial = std::move(base.dial);
            base = std::move(zoned);
        }
        const std::size_t size = room_taken(base);
        if (units.fits(held, size)) {
            if (kept.heard_on.empty()) held.rank = rank;
            kept = std::move(base);
            held.zone_rank = rank;
            units.resize(held, size);
        }
        return;
    }
    const bool zoned = !kept.zone && unit.zone;
    const bool based = kept.heard_on.empty() && v4;
    if (fill(kept, std::move(unit))) {
        if (zoned) held.zone_rank = rank;
        if (based) held.rank = rank;
        // It counts for the sender and room that brought the device.
        units.resize(held, room_taken(kept));
    }
}

bool UnitSet::fits(const Held& held, std::size_t size) {
    if (size <= held.size) return true;
    const std::size_t more = size - held.size;
    const Sender& sender = senders_.at(held.sender);
    return shares_[sender.share].load.bytes + more <= room_.bytes && sender.load.bytes + more <= room_.bytes_per_sender;
}

void UnitSet::resize(Held& held, std::size_t size) {
    Sender& holder = senders_.at(held.sender);
    set_load(held.sender, holder, Load{holder.load.devices, holder.load.bytes - held.size + size});
    held.size = size;
}

std::vector<Unit> UnitSet::take() {
    std::vector<Unit> units;
    units.reserve(held_.size());
    for (auto& [unit, rank] : take_ranked()) units.push_back(std::move(unit));
    return units;
}

std::vector<std::pair<Unit, std::size_t>> UnitSet::take_ranked() {
    std::vector<std::pair<Unit, std::size_t>> units;
    units.reserve(held_.size());
    for (auto& [order, held] : held_) units.emplace_back(std::move(held.unit), held.rank);
    held_.clear();
    index_.clear();
    senders_.clear();
    shares_.clear();
    bytes_ = 0;
    return units;
}

void SharedRoom::merge(Unit unit, std::size_t rank) {
    std::lock_guard lock(mutex_);
    merge_unit(units_, std::move(unit), 0, rank);
}

std::vector<std::pair<Unit, std::size_t>> SharedRoom::take() {
    std::lock_guard lock(mutex_);
    return units_.take_ranked();
}

void sort_units(std::vector<Unit>& units) {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp), a prefix first.
    std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
        if (a.hostname != b.hostname) return a.hostname < b.hostname;
        return a.serial < b.serial;
    });
}

}  // namespace pellora::discovery
