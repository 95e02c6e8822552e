#include "discovery/units.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
        // The pin was signed for the sighting's own key and serial: it vouches for the device held only when
        // those are the held ones, and is not checked against another key.
        kept.binding = unit.pubkey == kept.pubkey && unit.serial == kept.serial ? unit.binding : trust::Binding::bad;
        filled = true;
    }
    return filled;
}

// A sighting that becomes a held device's base carrying the very pin the held one was judged on (a device
// answering each request alike) keeps that verdict rather than having it checked again.
void keep_verdict(Unit& base, const Unit& kept) {
    if (awaits_judgement(base) && !awaits_judgement(kept) && base.signed_pin == kept.signed_pin &&
        base.pubkey == kept.pubkey && base.serial == kept.serial)
        base.binding = kept.binding;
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

// Lets a later sighting of the held device `kept` take the base or zone its thread's rank comes before, or fill what
// the device lacks (see merge_unit); `base_rank` and `zone_rank` are those of the sightings that gave them, and
// `grows` says whether the device may take what it becomes. Says whether the device took anything of the sighting.
template <class Grows>
bool merge_known(Unit& kept, std::size_t& base_rank, std::size_t& zone_rank, Unit unit, std::size_t rank,
                 const Grows& grows) {
    const bool v4 = !unit.heard_on.empty();
    if (v4 && rank < base_rank) {
        // An earlier thread's IPv4 sighting (every IPv4 thread comes before every IPv6 one): it becomes the base,
        // and the one held fills what it lacks.
        Unit base = std::move(unit);
        keep_verdict(base, kept);
        fill(base, Unit(kept));
        if (!grows(base)) return false;
        kept = std::move(base);
        base_rank = rank;
        return true;
    }
    if (unit.zone && kept.zone && rank < zone_rank) {
        // An earlier thread's IPv6 sighting: its zone, or its whole base when the device was heard over IPv6 only.
        Unit base = std::move(unit);
        if (kept.heard_on.empty()) {
            keep_verdict(base, kept);
            fill(base, Unit(kept));
        } else {
            Unit zoned = kept;
            zoned.zone = base.zone;
            zoned.adapter6 = std::move(base.adapter6);
            zoned.dial = std::move(base.dial);
            base = std::move(zoned);
        }
        if (!grows(base)) return false;
        if (kept.heard_on.empty()) base_rank = rank;
        kept = std::move(base);
        zone_rank = rank;
        return true;
    }
    if (!fills(kept, unit)) return false;
    const bool zoned = !kept.zone && unit.zone;
    const bool based = kept.heard_on.empty() && v4;
    Unit filled = kept;
    fill(filled, std::move(unit));
    if (!grows(filled)) return false;
    kept = std::move(filled);
    if (zoned) zone_rank = rank;
    if (based) base_rank = rank;
    return true;
}

// By host name, then serial, compared as bytes: std::string compares as unsigned bytes (char_traits<char>::compare
// uses memcmp), a prefix first.
bool named_before(const Unit& a, const Unit& b) {
    if (a.hostname != b.hostname) return a.hostname < b.hostname;
    return a.serial < b.serial;
}

// A device of rooms that fit the total whole, where its room kept it: the unit of its first sighting, into which
// later ones merge, and the ranks of the sightings that gave its base and zone.
struct WholeDevice {
    Unit* unit = nullptr;
    std::size_t rank = 0;
    std::size_t zone_rank = 0;
};

// Merges what rooms that fit the total whole kept, in the order their places are given (when first heard), as a
// set of their own would merge them, but where the units lie: only the index of identities is made, and each
// device's unit moved once, into the record at its place in the order given or, `by_name`, in sort_units' order.
std::vector<Unit> merge_whole(std::vector<Kept>& kept, const std::vector<std::pair<std::size_t, std::size_t>>& order,
                              bool by_name) {
    std::vector<WholeDevice> devices;
    devices.reserve(order.size());
    {
        std::unordered_map<std::string, std::size_t> index;  // identity -> device
        index.reserve(order.size());
        for (const auto& [room, i] : order) {
            const KeptPlace& place = kept[room].places[i];
            Unit& unit = kept[room].units[place.place];
            const auto [found, fresh] = index.try_emplace(identity_of(unit), devices.size());
            if (fresh) {
                devices.push_back(WholeDevice{&unit, place.rank, unit.zone ? place.rank : no_rank});
                continue;
            }
            // Nothing is measured: the rooms' devices fit the total however they merge.
            WholeDevice& device = devices[found->second];
            merge_known(*device.unit, device.rank, device.zone_rank, std::move(unit), place.rank,
                        [](const Unit&) { return true; });
        }
    }
    // Equal devices keep the order they were heard in, as sort_units keeps it.
    if (by_name)
        std::stable_sort(devices.begin(), devices.end(),
                         [](const WholeDevice& a, const WholeDevice& b) { return named_before(*a.unit, *b.unit); });
    std::vector<Unit> units;
    units.reserve(devices.size());
    for (const WholeDevice& device : devices) units.push_back(std::move(*device.unit));
    return units;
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
    if (after.devices > before.devices) added_.devices += after.devices - before.devices;
    if (after.bytes > before.bytes) added_.bytes += after.bytes - before.bytes;
    sender.load = after;
    if (shared_)
        shared_->changed(sender.room,
                         static_cast<std::ptrdiff_t>(after.devices) - static_cast<std::ptrdiff_t>(before.devices),
                         static_cast<std::ptrdiff_t>(after.bytes) - static_cast<std::ptrdiff_t>(before.bytes), paying_);
}

bool UnitSet::full(Measure measure, std::size_t room, std::size_t more) const {
    if (shared_) return !shared_->admits(measure, room, more);
    return measure == Measure::devices ? size() + more > bounds_.devices : bytes_ + more > bounds_.bytes;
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
        if (!full(measure, room, size)) return true;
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

Unit* merge_unit(UnitSet& units, Unit unit, std::size_t room, std::size_t rank) {
    return merge_measured(units, std::move(unit), room, rank, std::nullopt);
}

Unit* merge_unit(UnitSet& units, Unit unit, const KeptPlace& kept) {
    return merge_measured(units, std::move(unit), kept.room, kept.rank, kept.size);
}

Unit* merge_measured(UnitSet& units, Unit unit, std::size_t room, std::size_t rank,
                     std::optional<std::size_t> measured) {
    std::string identity = identity_of(unit);
    const auto found = units.index_.find(identity);
    if (found == units.index_.end()) {
        std::string sender = sender_of(unit);
        const auto added = units.senders_.find(sender);
        const UnitSet::Load before = added == units.senders_.end() ? UnitSet::Load{} : added->second.load;
        if (before.devices >= units.bounds_.devices_per_sender) return nullptr;
        // Once the total is reached most of a flood is refused before its unit is measured, which costs more than
        // the rest.
        if (units.full(Measure::devices, room, 1) && !units.giving_way(Measure::devices, room, sender, 1))
            return nullptr;
        // Measuring a unit writes it out whole: a unit a room measured already is not measured again.
        const std::size_t size = measured ? *measured : room_taken(unit);
        if (size > units.bounds_.bytes || before.bytes + size > units.bounds_.bytes_per_sender) return nullptr;
        if (!units.make_way(Measure::devices, room, sender, 1)) return nullptr;
        if (!units.make_way(Measure::bytes, room, sender, size)) return nullptr;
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
        // Sets sharing a total are merged into one in the order their devices were first heard, across them all.
        const std::uint64_t order =
            units.shared_ ? static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())
                          : units.next_++;
        units.held_[at] = UnitSet::Held{&*place, order, size, rank, zone_rank};
        units.units_[at] = std::move(unit);
        return &units.units_[at];
    }
    const std::size_t at = found->second;
    UnitSet::Held& held = units.held_[at];
    Unit& kept = units.units_[at];
    const auto grows = [&units, at](const Unit& merged) { return units.grow(at, room_taken(merged)); };
    return merge_known(kept, held.rank, held.zone_rank, std::move(unit), rank, grows) ? &kept : nullptr;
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

std::optional<std::size_t> UnitSet::give_back(Measure measure) {
    const auto& ranked = measure == Measure::devices ? rooms_by_devices_ : rooms_by_bytes_;
    if (ranked.empty()) return std::nullopt;
    const std::size_t place = last_of_most(measure, rooms_.at(ranked.rbegin()->second));
    const std::size_t size = held_[place].size;
    paying_ = true;
    drop(place);
    paying_ = false;
    // A room whose flood filled the total and gave most of it back to the rooms heard later would keep a place of
    // a unit's size for each device it once held.
    if (free_.size() >= 1024 && 2 * free_.size() >= units_.size()) compact();
    return size;
}

void UnitSet::compact() {
    std::vector<std::size_t> moved_to(units_.size(), no_rank);
    std::vector<Unit> units;
    std::vector<Held> held;
    units.reserve(size());
    held.reserve(size());
    for (std::size_t place = 0; place < units_.size(); ++place) {
        if (!held_[place].sender) continue;
        moved_to[place] = units.size();
        units.push_back(std::move(units_[place]));
        held.push_back(held_[place]);
    }
    for (auto& [identity, place] : index_) place = moved_to[place];
    for (auto& [key, sender] : senders_)
        for (std::size_t& place : sender.units) place = moved_to[place];
    units_ = std::move(units);
    held_ = std::move(held);
    free_.clear();
}

Kept UnitSet::take_kept() {
    Kept kept;
    kept.places.reserve(size());
    for (std::size_t place = 0; place < units_.size(); ++place) {
        const Held& held = held_[place];
        if (held.sender)
            kept.places.push_back(KeptPlace{place, held.sender->second.room, held.rank, held.order, held.size});
    }
    kept.units = std::move(units_);
    *this = shared_ ? UnitSet(bounds_, *shared_) : UnitSet(bounds_);
    return kept;
}

void UnitSet::reserve(std::size_t units) {
    units_.reserve(units);
    held_.reserve(units);
    index_.reserve(units);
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
    *this = shared_ ? UnitSet(bounds_, *shared_) : UnitSet(bounds_);
    return units;
}

bool awaits_judgement(const Unit& unit) { return unit.signed_pin && unit.binding == trust::Binding::absent; }

ScanTotal::ScanTotal(std::size_t rooms, ScanBounds bounds)
    : bounds_(bounds), count_(rooms), rooms_(std::make_unique<Load[]>(rooms)) {}

std::size_t ScanTotal::of(Measure measure, const Load& load) {
    return measure == Measure::devices ? load.devices.load() : load.bytes.load();
}

std::atomic<std::size_t>& ScanTotal::owed_of(Measure measure, Load& load) {
    return measure == Measure::devices ? load.owed_devices : load.owed_bytes;
}

const std::atomic<std::size_t>& ScanTotal::owed_of(Measure measure, const Load& load) {
    return measure == Measure::devices ? load.owed_devices : load.owed_bytes;
}

std::atomic<std::size_t>& ScanTotal::kept_of(Measure measure) const {
    return measure == Measure::devices ? kept_devices_ : kept_bytes_;
}

std::size_t ScanTotal::total(Measure measure) const {
    return measure == Measure::devices ? bounds_.devices : bounds_.bytes;
}

std::size_t ScanTotal::holds(Measure measure, std::size_t room) const { return of(measure, rooms_[room]); }

std::size_t ScanTotal::owed(Measure measure, std::size_t room) const { return owed_of(measure, rooms_[room]).load(); }

bool ScanTotal::owes(std::size_t room) const {
    return rooms_[room].owed_devices.load() > 0 || rooms_[room].owed_bytes.load() > 0;
}

// Read apart from what is held, a debt may pass it for a moment (a unit given back is counted off the one before the
// other): the room keeps nothing then.
std::size_t ScanTotal::kept_by(Measure measure, std::size_t room) const {
    const std::size_t owes = owed(measure, room);
    const std::size_t holds = of(measure, rooms_[room]);
    return holds > owes ? holds - owes : 0;
}

std::size_t ScanTotal::kept(Measure measure) const { return kept_of(measure).load(); }

bool ScanTotal::over(Measure measure) const { return kept(measure) > total(measure); }

std::size_t ScanTotal::most(Measure measure) const { return top_[static_cast<int>(measure)].room.load(); }

void ScanTotal::raise(Measure measure, std::size_t room) {
    const Top& top = top_[static_cast<int>(measure)];
    const std::size_t keeps = kept_by(measure, room);
    std::size_t level = top.level.load();
    while (keeps > level)
        if (top.level.compare_exchange_weak(level, keeps)) {
            top.room.store(room);
            return;
        }
}

std::optional<std::size_t> ScanTotal::richest_other(Measure measure, std::size_t room, std::size_t needs) const {
    // The one look over every room. It publishes the level it finds, unless a room raised it meanwhile. Past the
    // total a room grows only by taking from one keeping no less than it will, so no room grows past what this
    // look reads; a room that gave way within itself in the middle of a merge and is read short raises the level
    // again as it takes its newcomer.
    const Top& top = top_[static_cast<int>(measure)];
    std::size_t seen = top.level.load();
    std::size_t level = 0, at_level = 0, richest = 0;
    std::optional<std::size_t> other;
    for (std::size_t r = 0; r < count_; ++r) {
        const std::size_t keeps = kept_by(measure, r);
        if (keeps > level) {
            level = keeps;
            at_level = r;
        }
        if (r != room && (!other || keeps > richest)) {
            richest = keeps;
            other = r;
        }
    }
    if (top.level.compare_exchange_strong(seen, level)) top.room.store(at_level);
    if (!other || richest < needs) return std::nullopt;
    return other;
}

bool ScanTotal::admits(Measure measure, std::size_t room, std::size_t more) const {
    if (kept(measure) + more <= total(measure)) return true;
    // Past the total a room takes only from one keeping no less than it will with its newcomer and one about as
    // large as it (the unit the other gives back). A room at or above the level has none such.
    const Top& top = top_[static_cast<int>(measure)];
    const std::size_t needs = kept_by(measure, room) + 2 * more;
    if (needs > top.level.load()) return false;
    const std::size_t most = top.room.load();
    if (most != room && kept_by(measure, most) >= needs) return true;
    return richest_other(measure, room, needs).has_value();
}

bool ScanTotal::reserve(Measure measure, std::size_t room, std::size_t amount, std::size_t needs) {
    // Reserved against what the room owes, so that two rooms never both count on the same unit of what it keeps.
    Load& load = rooms_[room];
    std::atomic<std::size_t>& owes = owed_of(measure, load);
    std::size_t owed = owes.load();
    for (;;) {
        if (of(measure, load) < owed + amount + needs) return false;
        if (owes.compare_exchange_weak(owed, owed + amount)) return true;
    }
}

std::optional<std::size_t> ScanTotal::charge(Measure measure, std::size_t room, std::size_t grew) {
    // What the rooms keep past the total is reserved first, so that two rooms finding the same excess charge it
    // once; and only as much of it as this room grew by, so that a room never pays for what another took.
    std::atomic<std::size_t>& kept_all = kept_of(measure);
    std::size_t kept = kept_all.load(), excess = 0;
    for (;;) {
        if (grew == 0 || kept <= total(measure)) return std::nullopt;
        excess = std::min(grew, kept - total(measure));
        if (kept_all.compare_exchange_weak(kept, kept - excess)) break;
    }
    owed_of(measure, all_).fetch_add(excess);
    // The room keeping the most pays, as long as it keeps no less than this one afterwards; else this room pays
    // itself, at once. It is looked for over every room, not taken as last published: a published one that kept
    // more than this room but less than another would pay for the rooms above it. Only a unit taken past the total
    // looks, and a refusal only when the level lets the room through but the room published at it has no more
    // to give (the look then publishes the level anew).
    const std::size_t keeps = kept_by(measure, room);
    const auto other = richest_other(measure, room, keeps + excess);
    if (other && reserve(measure, *other, excess, keeps)) return other;
    owed_of(measure, rooms_[room]).fetch_add(excess);
    return room;
}

void ScanTotal::paid(std::size_t room, std::size_t bytes) {
    // Only the room's own holder pays, while others only charge: what it reads it owes, it owes at least. A unit
    // gives back all of its device and bytes, and what of them passes the debt (a device paying a debt of bytes
    // only, or bytes past what was owed) is no longer kept either.
    const auto pay = [](std::atomic<std::size_t>& owes, std::atomic<std::size_t>& all, std::atomic<std::size_t>& kept,
                        std::size_t amount) {
        const std::size_t paying = std::min(owes.load(), amount);
        owes.fetch_sub(paying);
        all.fetch_sub(paying);
        kept.fetch_sub(amount - paying);
    };
    pay(rooms_[room].owed_devices, all_.owed_devices, kept_devices_, 1);
    pay(rooms_[room].owed_bytes, all_.owed_bytes, kept_bytes_, bytes);
}

void ScanTotal::forgive(std::size_t room) {
    // What it owed was taken off what the rooms keep when it was charged, as if paid: it is kept again.
    for (const Measure measure : {Measure::devices, Measure::bytes}) {
        const std::size_t owed = owed_of(measure, rooms_[room]).exchange(0);
        owed_of(measure, all_).fetch_sub(owed);
        kept_of(measure).fetch_add(owed);
    }
}

void ScanTotal::changed(std::size_t room, std::ptrdiff_t devices, std::ptrdiff_t bytes, bool paying) {
    // Wrapping arithmetic: a negative change is added as its two's complement.
    const auto add = [](std::atomic<std::size_t>& to, std::ptrdiff_t change) {
        to.fetch_add(static_cast<std::size_t>(change));
    };
    if (room >= count_) return;
    add(rooms_[room].devices, devices);
    add(rooms_[room].bytes, bytes);
    add(all_.devices, devices);
    add(all_.bytes, bytes);
    // A unit given back to pay a debt leaves what the rooms keep as it was: the debt was taken off it when charged,
    // in the same count that a room taking past the total reads.
    if (!paying) {
        add(kept_devices_, devices);
        add(kept_bytes_, bytes);
    }
    // A room growing past the level raises it, so that the level is never below what a room keeps.
    if (devices > 0) raise(Measure::devices, room);
    if (bytes > 0) raise(Measure::bytes, room);
}

ScanRooms::ScanRooms(std::size_t rooms, ScanBounds bounds) : bounds_(bounds), total_(rooms, bounds) {
    rooms_.reserve(rooms);
    for (std::size_t i = 0; i < rooms; ++i) rooms_.push_back(std::make_unique<Room>(bounds, total_));
}

void ScanRooms::judge(Unit& unit) {
    ++checks_;
    unit.binding = trust::signature_holds(unit.pubkey, unit.serial, *unit.signed_pin) ? trust::Binding::first
                                                                                      : trust::Binding::bad;
}

void ScanRooms::pay(Room& own, std::size_t room) {
    // Under the room's lock: unit by unit, each paying a device and its bytes of what the room owes.
    while (total_.owes(room)) {
        const Measure measure = total_.owed(Measure::devices, room) > 0 ? Measure::devices : Measure::bytes;
        const auto bytes = own.units.give_back(measure);
        if (!bytes) {
            total_.forgive(room);
            return;
        }
        total_.paid(room, *bytes);
    }
}

void ScanRooms::settle(std::size_t room) {
    // Whoever holds a room's lock pays its debts before letting go, and a debt charged meanwhile is looked at again
    // once it has: no debt waits on a room whose lock is free. A room whose lock is held is its holder's to settle.
    Room& debtor = *rooms_[room];
    while (total_.owes(room)) {
        const std::unique_lock free(debtor.mutex, std::try_to_lock);
        if (!free || debtor.taken) return;
        pay(debtor, room);
    }
}

void ScanRooms::merge(Unit unit, std::size_t room, std::size_t rank) {
    Room& own = *rooms_.at(room);
    std::optional<std::size_t> debtors[2];
    {
        std::lock_guard lock(own.mutex);
        if (own.taken) return;
        pay(own, room);
        const std::size_t devices = own.units.added(Measure::devices), bytes = own.units.added(Measure::bytes);
        Unit* kept = merge_unit(own.units, std::move(unit), room, rank);
        // Checked where it is heard, within the window, and only once the room keeps it: a device heard again
        // brings no pin to check, and a flood's refused devices cost no check.
        if (kept && awaits_judgement(*kept)) judge(*kept);
        // Past the total, the room keeping the most owes what this one took: it pays itself, or this room at once
        // when that room is free. A room busy merging is never waited for. What this one took counts whole, not
        // less what it gave way with: the unit it gave way with may have let another room take within the total.
        const auto grew = [&](Measure measure, std::size_t before) { return own.units.added(measure) - before; };
        debtors[0] = total_.charge(Measure::devices, room, grew(Measure::devices, devices));
        debtors[1] = total_.charge(Measure::bytes, room, grew(Measure::bytes, bytes));
        pay(own, room);
    }
    settle(room);
    for (const auto& debtor : debtors)
        if (debtor && *debtor != room) settle(*debtor);
}

std::vector<Unit> ScanRooms::take() { return take(false); }

std::vector<Unit> ScanRooms::take_by_name() { return take(true); }

std::vector<Unit> ScanRooms::take(bool by_name) {
    std::vector<Kept> kept;
    kept.reserve(rooms_.size());
    std::size_t count = 0, bytes = 0;
    for (const auto& room : rooms_) {
        std::lock_guard lock(room->mutex);
        room->taken = true;
        count += room->units.size();
        bytes += room->units.bytes();
        kept.push_back(room->units.take_kept());
    }
    // Merged in the order their devices were first heard, whichever room heard them, as one set shared by every
    // room would have taken them: each device once, with the base and zone its first threads give it, and the
    // total shared max-min. Every signature is judged by now, and its verdict goes with its pin. Their places are
    // ordered, and each unit moved once, from its room into the record.
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (room, its place in what the room kept)
    order.reserve(count);
    for (std::size_t room = 0; room < kept.size(); ++room)
        for (std::size_t i = 0; i < kept[room].places.size(); ++i) order.emplace_back(room, i);
    std::stable_sort(order.begin(), order.end(), [&kept](const auto& a, const auto& b) {
        return kept[a.first].places[a.second].heard < kept[b.first].places[b.second].heard;
    });
    // Rooms that together kept no more than the total fit it whole however their devices merge: nothing to
    // measure or refuse then (the common case, a PC that no flood reaches, and a flood's rooms once they paid what
    // they owed).
    if (count <= bounds_.devices && bytes <= bounds_.bytes) return merge_whole(kept, order, by_name);
    UnitSet merged(bounds_);
    merged.reserve(count);
    for (const auto& [room, i] : order) {
        const KeptPlace& place = kept[room].places[i];
        merge_unit(merged, std::move(kept[room].units[place.place]), place);
    }
    std::vector<Unit> units = merged.take();
    if (by_name) sort_units(units);
    return units;
}

void sort_units(std::vector<Unit>& units) {
    // The places are ordered, and then each unit moved once to its own: a unit is a large record, and ordering
    // the units themselves moved each of a full scan's some log n times, through a buffer as large as them all.
    std::vector<std::size_t> order(units.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&units](std::size_t a, std::size_t b) { return named_before(units[a], units[b]); });
    place_in_order(units, std::move(order));
}

}  // namespace pellora::discovery
