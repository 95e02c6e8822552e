#include "discovery/units.hpp"

#include <algorithm>
#include <numeric>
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

// What a unit takes of the total: its bytes in the answer to the page, with the comma that joins it to the next,
// and the object of each address it holds, which in memory outweighs the three bytes an empty one is written
// as.
std::size_t room_taken(const Unit& unit) {
    return unit_json_size(unit) + 1 + unit.addresses.size() * sizeof(std::string);
}

// Whether a later sighting of a held device has anything its first one lacked (see fill).
bool fills(const Unit& kept, const Unit& unit) {
    return (kept.heard_on.empty() && !unit.heard_on.empty()) || (!kept.zone && unit.zone) ||
           (kept.link_local.empty() && !unit.link_local.empty()) || (!kept.signed_pin && unit.signed_pin);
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

// Moves each unit once to its place: place i takes the unit at order[i], `order` naming every place once. Each
// cycle of places is followed once, each place marked as filled.
void place_in_order(std::vector<Unit>& units, std::vector<std::size_t> order) {
    for (std::size_t start = 0; start < units.size(); ++start) {
        if (order[start] == start) continue;
        Unit first = std::move(units[start]);
        std::size_t place = start;
        for (;;) {
            const std::size_t from = order[place];
            order[place] = place;
            if (from == start) {
                units[place] = std::move(first);
                break;
            }
            units[place] = std::move(units[from]);
            place = from;
        }
    }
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

void UnitSet::set_load(const std::string& key, Sender& sender, Load after) {
    Room& room = rooms_[sender.room];
    const Load before = sender.load;
    // Only who holds a device is ranked, so the rankings never outnumber the devices.
    if (before.devices > 0) {
        room.by_devices.erase({before.devices, key});
        room.by_bytes.erase({before.bytes, key});
    }
    if (after.devices > 0) {
        room.by_devices.emplace(after.devices, key);
        room.by_bytes.emplace(after.bytes, key);
    }
    if (room.load.devices > 0) {
        rooms_by_devices_.erase({room.load.devices, sender.room});
        rooms_by_bytes_.erase({room.load.bytes, sender.room});
    }
    room.load.devices = room.load.devices - before.devices + after.devices;
    room.load.bytes = room.load.bytes - before.bytes + after.bytes;
    if (room.load.devices > 0) {
        rooms_by_devices_.emplace(room.load.devices, sender.room);
        rooms_by_bytes_.emplace(room.load.bytes, sender.room);
    }
    bytes_ = bytes_ - before.bytes + after.bytes;
    sender.load = after;
}

std::size_t UnitSet::measured(Measure measure, const Load& load) const {
    return measure == Measure::devices ? load.devices : load.bytes;
}

std::size_t UnitSet::taken(Measure measure, std::size_t place) const {
    return measure == Measure::devices ? 1 : held_[place].size;
}

std::size_t UnitSet::last_of_most(Measure measure, const Room& room) const {
    const auto& most = measure == Measure::devices ? room.by_devices : room.by_bytes;
    return senders_.at(most.rbegin()->second).units.back();
}

std::optional<std::size_t> UnitSet::giving_way(Measure measure, std::size_t room, const std::string& sender,
                                               std::size_t size) {
    const Room& own = rooms_[room];
    // The room holding the most gives up the last device of its sender holding the most, when it still holds no
    // less than the newcomer's room will with the newcomer.
    const auto& ranked = measure == Measure::devices ? rooms_by_devices_ : rooms_by_bytes_;
    if (!ranked.empty() && ranked.rbegin()->second != room) {
        const auto& [holds, most] = *ranked.rbegin();
        const std::size_t place = last_of_most(measure, rooms_.at(most));
        if (holds >= taken(measure, place) + measured(measure, own.load) + size) return place;
    }
    // Else, within the newcomer's room, the sender holding the most gives way, when it still holds no less than
    // the newcomer's sender will.
    const auto& most = measure == Measure::devices ? own.by_devices : own.by_bytes;
    if (most.empty()) return std::nullopt;
    const auto& [holds, key] = *most.rbegin();
    if (key == sender) return std::nullopt;
    const std::size_t place = senders_.at(key).units.back();
    const auto newcomer = senders_.find(sender);
    const std::size_t own_holds = newcomer == senders_.end() ? 0 : measured(measure, newcomer->second.load);
    if (holds < taken(measure, place) + own_holds + size) return std::nullopt;
    return place;
}

bool UnitSet::make_way(Measure measure, std::size_t room, const std::string& sender, std::size_t size) {
    for (;;) {
        const bool full =
            measure == Measure::devices ? this->size() + 1 > bounds_.devices : bytes_ + size > bounds_.bytes;
        if (!full) return true;
        const auto place = giving_way(measure, room, sender, size);
        if (!place) return false;
        drop(*place);
    }
}

void UnitSet::drop(std::size_t place) {
    Held& held = held_[place];
    index_.erase(identity_of(units_[place]));
    const std::string& key = held.sender->first;
    Sender& sender = held.sender->second;
    sender.units.pop_back();  // a sender gives way with its last device, always the one dropped here
    set_load(key, sender, Load{sender.load.devices - 1, sender.load.bytes - held.size});
    if (sender.units.empty()) senders_.erase(senders_.find(key));
    units_[place] = Unit{};
    held = Held{};
    free_.push_back(place);
}

void merge_unit(UnitSet& units, Unit unit, std::size_t room, std::size_t rank) {
    std::string identity = identity_of(unit);
    const auto found = units.index_.find(identity);
    if (found == units.index_.end()) {
        std::string sender = sender_of(unit);
        const auto added = units.senders_.find(sender);
        const UnitSet::Load before = added == units.senders_.end() ? UnitSet::Load{} : added->second.load;
        if (before.devices >= units.bounds_.devices_per_sender) return;
        // Once the total is reached most of a flood is refused before its unit is measured, which costs more than
        // the rest.
        if (units.size() + 1 > units.bounds_.devices && !units.giving_way(UnitSet::Measure::devices, room, sender, 1))
            return;
        const std::size_t size = room_taken(unit);
        if (size > units.bounds_.bytes || before.bytes + size > units.bounds_.bytes_per_sender) return;
        if (!units.make_way(UnitSet::Measure::devices, room, sender, 1)) return;
        if (!units.make_way(UnitSet::Measure::bytes, room, sender, size)) return;
        // Only a sender whose device is kept is remembered, so the senders held never outnumber the devices.
        const auto [place, fresh] = units.senders_.try_emplace(sender);
        UnitSet::Sender& holder = place->second;
        if (fresh) holder.room = room;
        std::size_t at = units.units_.size();
        if (!units.free_.empty()) {
            at = units.free_.back();
            units.free_.pop_back();
        } else {
            units.units_.emplace_back();
            units.held_.emplace_back();
        }
        holder.units.push_back(at);
        units.set_load(sender, holder, UnitSet::Load{holder.load.devices + 1, holder.load.bytes + size});
        units.index_.emplace(std::move(identity), at);
        const std::size_t zone_rank = unit.zone ? rank : no_rank;
        units.held_[at] = UnitSet::Held{&*place, units.next_++, size, rank, zone_rank};
        units.units_[at] = std::move(unit);
        return;
    }
    const std::size_t at = found->second;
    UnitSet::Held& held = units.held_[at];
    Unit& kept = units.units_[at];
    const bool v4 = !unit.heard_on.empty();
    if (v4 && rank < held.rank) {
        // An earlier thread's IPv4 sighting (every IPv4 thread comes before every IPv6 one): it becomes the base,
        // and the one held fills what it lacks.
        Unit base = std::move(unit);
        fill(base, Unit(kept));
        if (units.grow(at, room_taken(base))) {
            kept = std::move(base);
            held.rank = rank;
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
        if (units.grow(at, room_taken(base))) {
            if (kept.heard_on.empty()) held.rank = rank;
            kept = std::move(base);
            held.zone_rank = rank;
        }
        return;
    }
    if (!fills(kept, unit)) return;
    const bool zoned = !kept.zone && unit.zone;
    const bool based = kept.heard_on.empty() && v4;
    Unit filled = kept;
    fill(filled, std::move(unit));
    if (units.grow(at, room_taken(filled))) {
        kept = std::move(filled);
        if (zoned) held.zone_rank = rank;
        if (based) held.rank = rank;
    }
}

bool UnitSet::grow(std::size_t place, std::size_t size) {
    // It counts for the sender and room that brought the device, and takes its bytes by the same fairness as a
    // newcomer of that room; the device itself never gives way, being its sender's and not the room's to give.
    Held& held = held_[place];
    const std::string& key = held.sender->first;
    Sender& holder = held.sender->second;
    if (size > held.size) {
        const std::size_t more = size - held.size;
        if (holder.load.bytes + more > bounds_.bytes_per_sender) return false;
        if (!make_way(Measure::bytes, holder.room, key, more)) return false;
    }
    set_load(key, holder, Load{holder.load.devices, holder.load.bytes - held.size + size});
    held.size = size;
    return true;
}

std::vector<Unit> UnitSet::take() {
    // The places held by when their devices were first heard, then the free ones; the units are moved there in
    // their own vector, which becomes the record.
    std::vector<std::size_t> order;
    order.reserve(units_.size());
    for (std::size_t place = 0; place < units_.size(); ++place)
        if (held_[place].sender) order.push_back(place);
    std::sort(order.begin(), order.end(),
              [this](std::size_t a, std::size_t b) { return held_[a].order < held_[b].order; });
    const std::size_t held = order.size();
    for (const std::size_t place : free_) order.push_back(place);
    place_in_order(units_, std::move(order));
    units_.resize(held);
    std::vector<Unit> units = std::move(units_);
    *this = UnitSet(bounds_);
    return units;
}

void ScanRooms::merge(Unit unit, std::size_t room, std::size_t rank) {
    std::lock_guard lock(mutex_);
    if (!taken_) merge_unit(units_, std::move(unit), room, rank);
}

std::vector<Unit> ScanRooms::take() {
    std::lock_guard lock(mutex_);
    taken_ = true;
    return units_.take();
}

void sort_units(std::vector<Unit>& units) {
    // The places are ordered, and then each unit moved once to its own: a unit is a large record, and ordering
    // the units themselves moved each of a full scan's some log n times, through a buffer as large as them all.
    std::vector<std::size_t> order(units.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp), a prefix first.
    std::stable_sort(order.begin(), order.end(), [&units](std::size_t a, std::size_t b) {
        if (units[a].hostname != units[b].hostname) return units[a].hostname < units[b].hostname;
        return units[a].serial < units[b].serial;
    });
    place_in_order(units, std::move(order));
}

}  // namespace pellora::discovery
