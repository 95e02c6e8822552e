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

// What a scan keeps of what it hears. A share is one thread's part of the scan: one local IPv4 address's
// broadcast or one adapter's IPv6 link. A room is one adapter and one family: the IPv4 addresses of one adapter
// share its IPv4 room, and each adapter asked over IPv6 has its own IPv6 room. Which link an adapter reaches
// cannot be read from its network number (two fresh routers on two adapters both sit on 192.168.88.0/24), so no
// room ever spans two adapters.
//
// An honest network never reaches these bounds: an honest device answers each request once from each of its
// addresses, the busiest real link holds some hundreds of these devices, a PC reaching many links reaches some
// thousands, and a bench of fresh routers may hold dozens at one factory address. They are for floods only, so
// that a host answering with a new identity in every datagram, from one address or from many, or with replies of
// the most text a datagram can carry, leaves the scan, the copy kept as the last scan and the answer to the page
// bounded by one total, however many adapters and addresses the PC has.
//
// The rooms share that total by max-min fairness, not by parts fixed in advance: a room takes what it needs as
// long as the total has it, and once the total is reached a newcomer takes the place of the last device of the
// room holding the most, as long as that room still holds no less than the newcomer's room afterwards. So a
// room that needs less than an even part of the total always gets all it needs, and only the rooms above it (a
// flood's) give way. Within a room the senders share the same way: when no other room can give way, the sender
// of the newcomer's room holding the most gives up its last device, as long as it keeps no less than the
// newcomer's sender will; else the newcomer is refused. So a host that floods from many addresses of its own
// cannot hide the devices that answer on its own link from addresses of their own, and a flood on one link
// costs only the rooms of the adapters that reach it.
struct ScanBounds {
    // New devices one sender address on one link may add. Fresh routers of one make all answer from their
    // factory address until they are set up, and a bench of them, five full 48-port switches and more, stays
    // below 256; a host past that invents its devices.
    std::size_t devices_per_sender = 256;
    // Bytes (as below) those devices may take: 1 KiB each, while an honest one takes some 600, so that one
    // address flooding with replies of the most text a datagram carries still holds little of the total.
    std::size_t bytes_per_sender = 256u << 10;
    // Devices all the rooms of a scan hold together: a thousand on each of 32 busy links, where an honest PC hears
    // some hundreds on its busiest. What the launcher holds for them follows from it: a device of tiny replies
    // takes some 1,150 bytes of heap in the rooms, whose units become the record kept as the last scan where they
    // lie (664 bytes a device), and 293 in the answer (scan_finish). A scan that a flood of them filled to this
    // many took the launcher 60 to 71 MiB above its level at its peak, and its level before each of six scans
    // stayed within 181 to 211 MiB (scan_shares: ten adapters of four addresses each, alone and beside four busy
    // loops on a machine at load 4 to 6). So that it does, the rooms hold no second copy of their units, the
    // bridge lets its copy of each answer go with the script context it was made in, and the heaps give back what
    // the answer's copies leave once the page has it: before, this many took the launcher 97 to 103 MiB above
    // its level, and its level rose and fell by 60 to 75 MiB.
    std::size_t devices = 32u << 10;
    // Bytes those devices take in the answer to the page (their JSON form) and the objects of their addresses:
    // 32,768 honest devices of some 640 bytes, so that more devices would need more bytes too. A flood of full
    // replies fills these first, and costs a scan the most memory: 82 to 108 MiB above the launcher's level in
    // the same bench, its level between 176 and 222 MiB (110 to 115 MiB above, and 190 to 301 MiB, before the
    // changes above), under the 150 MB a flooded scan may add to the launcher. The work after the deadline is
    // bounded by these two: merging is done by then, and taking, judging and ordering the devices took some 90 to
    // 120 ms at the total and the answer's JSON some 25 ms, on a machine at load 4 (scan_finish), and the page's
    // reading of the answer some 50 to 130 ms: the flooded scans answered in 2.0 to 2.5 s, and in up to 3.2 s
    // beside four busy loops on a machine at load 7.
    std::size_t bytes = 20u << 20;
};
inline constexpr ScanBounds scan_bounds{};

// The units heard, one per device (same serial, else same MAC in any letter case), in the order each device was
// first heard. A device is found by its identity through a hash index, so a reply costs the same to merge however
// many were heard before it. A unit of a device not yet held is dropped when its sender holds its part of devices
// or bytes, or when the total is reached and fairness gives it no place (above); the devices held still fill
// what they lack, whichever room hears them again, by the same fairness.
class UnitSet {
public:
    explicit UnitSet(ScanBounds bounds = scan_bounds) : bounds_(bounds) {}

    std::size_t size() const { return units_.size() - free_.size(); }
    // What the units take, as counted against the total's bytes.
    std::size_t bytes() const { return bytes_; }
    // The units in the order their devices were first heard; the set is left empty.
    std::vector<Unit> take();

private:
    friend void merge_unit(UnitSet& units, Unit unit, std::size_t room, std::size_t rank);

    // What a room or a sender holds: devices, and bytes as counted against the total.
    struct Load {
        std::size_t devices = 0;
        std::size_t bytes = 0;
    };
    struct Sender {
        std::size_t room = 0;
        Load load;
        std::vector<std::size_t> units;  // its places, in the order they came; the last one makes way first
    };
    using Senders = std::unordered_map<std::string, Sender>;  // sender on its link -> what it added and holds
    // What the set knows of the unit in one place.
    struct Held {
        Senders::value_type* sender = nullptr;  // none while the place is free
        std::uint64_t order = 0;                // when its device was first heard
        std::size_t size = 0;                   // what it takes of the total
        std::size_t rank = 0;                   // of the sighting that gave the device's base
        std::size_t zone_rank = 0;              // of the sighting that gave its zone, when it has one
    };
    // The senders of one room and what they hold, ranked by devices and by bytes.
    struct Room {
        Load load;
        std::set<std::pair<std::size_t, std::string>> by_devices, by_bytes;
    };
    enum class Measure { devices, bytes };

    bool make_way(Measure measure, std::size_t room, const std::string& sender, std::size_t size);
    bool grow(std::size_t place, std::size_t size);
    std::optional<std::size_t> giving_way(Measure measure, std::size_t room, const std::string& sender,
                                          std::size_t size);
    std::size_t last_of_most(Measure measure, const Room& room) const;
    std::size_t measured(Measure measure, const Load& load) const;
    std::size_t taken(Measure measure, std::size_t place) const;
    void drop(std::size_t place);
    void set_load(const std::string& key, Sender& sender, Load after);

    ScanBounds bounds_;
    // The units held, each in a place of its own, and what the set knows of each: the vector the scan's record
    // ends in, so that finishing the scan orders the units where they are and never holds a second copy of
    // them. A device that gives way leaves its place free for the next newcomer.
    std::vector<Unit> units_;
    std::vector<Held> held_;
    std::vector<std::size_t> free_;
    std::uint64_t next_ = 0;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::size_t> index_;  // identity -> place
    Senders senders_;
    std::map<std::size_t, Room> rooms_;
    // The rooms holding any device, ranked by what they hold: (devices or bytes, room).
    std::set<std::pair<std::size_t, std::size_t>> rooms_by_devices_, rooms_by_bytes_;
};

// Adds the unit to the set as heard in `room` (see ScanBounds), or, when its device is there already, lets it
// fill only what that device's first sighting lacked. `rank` is the place of the thread that heard it in the
// scan's order: threads merge as they hear, in no fixed order, so a sighting of a thread ranked before the one
// that gave a device's base (or its zone) takes that place, with what the other held filling what it lacks, as
// long as the total has the bytes for it. What a scan shows of a device is then what the threads merged one
// after another in their order would show, whichever heard it first.
void merge_unit(UnitSet& units, Unit unit, std::size_t room = 0, std::size_t rank = 0);

// The rooms of one scan, shared by its threads: each merges what it hears into its room as it hears it, so the
// scan holds each device once however many threads hear it, and never more than its total.
class ScanRooms {
public:
    explicit ScanRooms(ScanBounds bounds = scan_bounds) : units_(bounds) {}
    void merge(Unit unit, std::size_t room, std::size_t rank);
    // What the rooms hold; they are left empty, and keep nothing merged afterwards (a thread still parsing past
    // its scan's answer).
    std::vector<Unit> take();

private:
    std::mutex mutex_;
    UnitSet units_;
    bool taken_ = false;
};

// By host name, then serial, compared as bytes; equal units keep their order.
void sort_units(std::vector<Unit>& units);

}  // namespace pellora::discovery
