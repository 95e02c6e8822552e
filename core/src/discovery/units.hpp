#pragma once
// Turning replies into units, and one unit per device: a device heard by several adapters, or over both IPv4
// and IPv6, becomes one Unit whose base is its first sighting.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "addr/ip_text.hpp"
#include "discovery/datagram.hpp"
#include "discovery/unit.hpp"

namespace pellora::discovery {

// Who sent a datagram: its address, port and, for an IPv6 sender, the scope it came in on.
struct Sender {
    std::variant<addr::Ipv4Bytes, addr::Ipv6Bytes> address;
    std::uint16_t port = 0;
    std::uint32_t scope = 0;
};

// One Unit of one reply; key_state, adapter and adapter6 stay empty and binding absent until the scan judges
// it. A dial address is made only for an IPv6 sighting (a zone) whose reply carries a link-local address.
Unit make_unit(const FindReply& reply, const Sender& sender, std::string heard_on, std::optional<std::uint32_t> zone);

// What one room of a scan keeps of what it hears. A share is one thread's part of the scan: one local IPv4
// address's broadcast or one adapter's IPv6 link. Shares that reach one link by one family share a room: the
// IPv4 addresses of one network (the addresses of one network on one PC reach one link), and the adapters whose
// first IPv4 address lies in one network for IPv6. No room ever takes from another: a flood fills the rooms of
// its own link and family, and every other link keeps its own whole.
//
// An honest network never reaches these bounds: an honest device answers each request once from each of its
// addresses, the busiest real link holds some hundreds of these devices, and a bench of fresh routers may hold
// dozens at one factory address. They are for floods only, so that a host answering with a new identity in every
// datagram, from one address or from many, or with replies of the most text a datagram can carry, leaves the scan,
// the copy kept as the last scan and the answer to the page bounded. The rooms together hold at most the scan's
// total (scan_total) however many adapters and addresses the PC has: each room has its part of it, at most 4,096
// devices and 4 MiB of the answer, and some 300 bytes more per device that its other sightings fill in (a
// link-local address, a dial address, a pin). In memory a scan holds some 3 KiB per device besides its text.
//
// Within a room, a full room makes way by fairness, never by arrival: a newcomer takes the place of the last
// device of the sender that holds the most there, as long as that one still holds no less than the newcomer's own
// afterwards; else the newcomer is refused. So a host that floods from many addresses still cannot hide the
// devices that answer after it on its own link from addresses of their own.
struct ScanRoom {
    // New devices one sender address on one link may add. Fresh routers of one make all answer from their
    // factory address until they are set up, and a bench of them, five full 48-port switches and more, stays
    // below 256; a host past that invents its devices.
    std::size_t devices_per_sender = 256;
    // Bytes (as below) those devices may take: 1 KiB each, while an honest one takes some 600, so that one
    // address flooding with replies of the most text a datagram carries still leaves the answer to the page small.
    std::size_t bytes_per_sender = 256u << 10;
    // Devices in one room, far beyond any real link.
    std::size_t devices = 4096;
    // Bytes the devices of one room take in the answer to the page (their JSON form) and the objects of their
    // addresses: some 1 KiB for each of the devices above, while an honest device takes some 600 bytes.
    std::size_t bytes = 4u << 20;
};
inline constexpr ScanRoom scan_room{};

// What all the rooms of one scan hold together, and so what the work after its deadline (merging, judging,
// ordering, the answer to the page) costs at most. A room's part of it is the total shared evenly among the
// rooms, at most scan_room; it holds 1,024 devices, some honest link's crowd with room to spare, on a PC
// reaching up to 64 links by one family or 32 by both, and less beyond that, never more in all.
struct ScanTotal {
    std::size_t devices = 64u << 10;
    std::size_t bytes = 64u << 20;
};
inline constexpr ScanTotal scan_total{};

// One room's part of the scan's total, for a scan of `rooms` rooms.
ScanRoom room_of_scan(std::size_t rooms, ScanTotal total = scan_total);

// The units heard, one per device (same serial, else same MAC in any letter case), in the order each device was
// first heard. A device is found by its identity through a hash index, so a reply costs the same to merge however
// many were heard before it. A unit of a device not yet held is dropped when its sender holds its part of
// devices or bytes, or when its room is full and fairness gives it no place there (above); the devices held
// still fill what they lack, whichever room hears them again. All its rooms have the same limits.
class UnitSet {
public:
    explicit UnitSet(ScanRoom room = scan_room) : room_(room) {}

    std::size_t size() const { return held_.size(); }
    // What the units take, as counted against the rooms' bytes.
    std::size_t bytes() const { return bytes_; }
    // The units in the order their devices were first heard; the set is left empty.
    std::vector<Unit> take();
    // The same, each with the rank of the sighting it shows first (see merge_unit).
    std::vector<std::pair<Unit, std::size_t>> take_ranked();

private:
    friend void merge_unit(UnitSet& units, Unit unit, std::size_t share, std::size_t rank);

    // What a share or a sender holds: devices, and bytes as counted against the room.
    struct Load {
        std::size_t devices = 0;
        std::size_t bytes = 0;
    };
    struct Held {
        Unit unit;
        std::size_t size = 0;  // what it takes of the room
        std::string sender;
        std::size_t rank = 0;       // of the sighting that gave the device's base
        std::size_t zone_rank = 0;  // of the sighting that gave its zone, when it has one
    };
    struct Sender {
        std::size_t share = 0;
        Load load;
        std::vector<std::uint64_t> units;  // in the order they came; the last one makes way first
    };
    // The senders of one room and what they hold, ranked by devices and by bytes.
    struct Share {
        Load load;
        std::set<std::pair<std::size_t, std::string>> by_devices, by_bytes;
    };
    enum class Measure { devices, bytes };

    bool make_way(Measure measure, std::size_t share, const std::string& sender, std::size_t size);
    bool fits(const Held& held, std::size_t size);
    void resize(Held& held, std::size_t size);
    std::optional<std::uint64_t> giving_way(Measure measure, const Share& share, const std::string& sender,
                                            std::size_t size) const;
    void drop(std::uint64_t place);
    void set_load(const std::string& key, Sender& sender, Load after);

    ScanRoom room_;
    std::map<std::uint64_t, Held> held_;  // by the order devices were first heard
    std::uint64_t next_ = 0;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::uint64_t> index_;  // identity -> place in held_
    std::unordered_map<std::string, Sender> senders_;       // sender on its link -> what it added and holds
    std::map<std::size_t, Share> shares_;
};

// Adds the unit to the set as heard in the room `share` (see ScanRoom), or, when its device is there already,
// lets it fill only what that device's first sighting lacked. `rank` is the place of the thread that heard it in
// the scan's order: threads that share a room merge as they hear, in no fixed order, so a sighting of a thread
// ranked before the one that gave a device's base (or its zone) takes that place, with what the other held filling
// what it lacks, as long as the room has the bytes for it. What a scan shows of a device is then what the threads
// merged one after another in their order would show, whichever heard it first.
void merge_unit(UnitSet& units, Unit unit, std::size_t share = 0, std::size_t rank = 0);

// One room of a scan shared by the threads whose shares reach one link by one family: each merges what it hears
// into it as it hears it, so the room holds each device once however many threads hear it, and never more than
// its limits.
class SharedRoom {
public:
    explicit SharedRoom(ScanRoom limits) : units_(limits) {}
    void merge(Unit unit, std::size_t rank);
    // What the room holds, each unit with its rank; the room is left empty.
    std::vector<std::pair<Unit, std::size_t>> take();

private:
    std::mutex mutex_;
    UnitSet units_;
};

// By host name, then serial, compared as bytes; equal units keep their order.
void sort_units(std::vector<Unit>& units);

}  // namespace pellora::discovery
