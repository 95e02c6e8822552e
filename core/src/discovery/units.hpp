#pragma once
// Turning replies into units, and one unit per device: a device heard by several adapters, or over both IPv4
// and IPv6, becomes one Unit whose base is its first sighting.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
    // bounded by these two: each room has merged and judged what it heard by then, and merging the rooms into
    // one, keying and ordering the devices took some 150 ms at the total of tiny devices and 10 ms at the bytes'
    // total of full ones, and the answer's JSON some 25 and 110 ms, on a machine at load 10 (scan_finish), and the
    // page's reading of the answer some 50 to 130 ms. (Checking every signature after the window instead, one
    // after another, made the scan's length grow with the signed devices.)
    std::size_t bytes = 20u << 20;
};
inline constexpr ScanBounds scan_bounds{};

// What the rooms' share of the total is measured in.
enum class Measure { devices, bytes };

// The one total, shared by rooms that each hold their own set and are each merged into by their own threads
// alone, so that no room ever waits on another: what each room holds and owes is published here, and the rooms
// read one another's loads without a lock. Below the total a room takes what it needs. Past it, a room still takes
// while another keeps more than it will, and charges the room keeping the most what it took past the total: a
// debt, reserved by a compare-and-swap, so that two rooms never both count on the same unit of it. What a room
// keeps is what it holds less what it owes. The charged room pays itself under its own lock, before its next merge
// or, when its lock is free, at once by the room that charged it (ScanRooms::merge); the exact max-min sharing is
// made once after the window, over what the rooms kept (ScanRooms::take). A room at or above the level (what the
// room keeping the most keeps, as last published) is refused without looking at any other room, so that a flood's
// refusal costs the same however many rooms the scan has; only a unit taken past the total looks over them all.
//
// Memory: what the rooms keep never passes the total but for a unit of each thread merging at that moment, and
// once every debt is paid they hold no more. A debt waits only while its room's lock is held (whoever holds it pays
// before letting go, and looks again once it has), so only for a room whose thread the system stopped in the middle
// of a merge, and only for what was taken from it meanwhile: a room is charged only what it keeps above the room
// charging it, so what the rooms owe never passes what they keep, and they hold no more than twice the total even
// then. The rooms are never refused to keep that margin smaller: that would refuse honest rooms whenever a flood's
// thread stops for a while on a busy PC.
class ScanTotal {
public:
    ScanTotal(std::size_t rooms, ScanBounds bounds);

    // Whether the room may take `more` of the measure now.
    bool admits(Measure measure, std::size_t room, std::size_t more) const;
    // Charges what the rooms keep past the total, if anything, up to what `room` grew by, to the room keeping the
    // most as long as it keeps no less than `room` afterwards, else to `room` itself; says which room owes it, none
    // when the total is not passed.
    std::optional<std::size_t> charge(Measure measure, std::size_t room, std::size_t grew);
    // What the room owes, and that it gave back a unit of `bytes`; the debt of a room with nothing left to give
    // back is let go.
    bool owes(std::size_t room) const;
    std::size_t owed(Measure measure, std::size_t room) const;
    void paid(std::size_t room, std::size_t bytes);
    void forgive(std::size_t room);
    // What the rooms hold together, debts not paid yet included (what memory holds); what they keep (debts paid);
    // whether that is more than the total; and the room keeping the most, as last published.
    std::size_t held(Measure measure) const { return of(measure, all_); }
    std::size_t holds(Measure measure, std::size_t room) const;
    std::size_t kept(Measure measure) const;
    bool over(Measure measure) const;
    std::size_t most(Measure measure) const;
    // A room's load grew or shrank; `paying` when it gave back a unit for what it owes.
    void changed(std::size_t room, std::ptrdiff_t devices, std::ptrdiff_t bytes, bool paying = false);

private:
    struct alignas(64) Load {
        std::atomic<std::size_t> devices{0};
        std::atomic<std::size_t> bytes{0};
        std::atomic<std::size_t> owed_devices{0};
        std::atomic<std::size_t> owed_bytes{0};
    };
    // The level and the room at it, for one measure: never below what any room keeps, as a room that grows past
    // it raises it; lowered only by a look over every room.
    struct alignas(64) Top {
        mutable std::atomic<std::size_t> level{0};
        mutable std::atomic<std::size_t> room{0};
    };
    static std::size_t of(Measure measure, const Load& load);
    static std::atomic<std::size_t>& owed_of(Measure measure, Load& load);
    static const std::atomic<std::size_t>& owed_of(Measure measure, const Load& load);
    std::size_t total(Measure measure) const;
    std::size_t kept_by(Measure measure, std::size_t room) const;
    void raise(Measure measure, std::size_t room);
    std::optional<std::size_t> richest_other(Measure measure, std::size_t room, std::size_t needs) const;
    bool reserve(Measure measure, std::size_t room, std::size_t amount, std::size_t needs);

    std::atomic<std::size_t>& kept_of(Measure measure) const;

    ScanBounds bounds_;
    std::size_t count_;
    std::unique_ptr<Load[]> rooms_;
    Load all_;
    // What the rooms keep together, one count for each measure: a room charging what it took past the total takes
    // it off here, and the unit the debtor gives back later leaves it as it is, so that a room reading it never
    // finds a debt paid but its unit still held, or the other way round.
    alignas(64) mutable std::atomic<std::size_t> kept_devices_{0};
    alignas(64) mutable std::atomic<std::size_t> kept_bytes_{0};
    Top top_[2];
};

// Where a unit a room kept stands among the others: its place in the room's units, the room, the rank of the thread
// whose sighting gave its base, when its device was first heard (the steady clock's count), and what it takes of
// the total as its room measured it.
struct KeptPlace {
    std::size_t place = 0;
    std::size_t room = 0;
    std::size_t rank = 0;
    std::uint64_t heard = 0;
    std::size_t size = 0;
};

// What a room kept: its units where they lie (free places left empty), and the places held.
struct Kept {
    std::vector<Unit> units;
    std::vector<KeptPlace> places;
};

// The units heard, one per device (same serial, else same MAC in any letter case), in the order each device was
// first heard. A device is found by its identity through a hash index, so a reply costs the same to merge however
// many were heard before it. A unit of a device not yet held is dropped when its sender holds its part of devices
// or bytes, or when the total is reached and fairness gives it no place (above); the devices held still fill
// what they lack, whichever room hears them again, by the same fairness.
class UnitSet {
public:
    explicit UnitSet(ScanBounds bounds = scan_bounds) : bounds_(bounds) {}
    // A set of one room that shares `shared` with the sets of other rooms: its own total is then the shared one's.
    UnitSet(ScanBounds bounds, ScanTotal& shared) : bounds_(bounds), shared_(&shared) {}

    std::size_t size() const { return units_.size() - free_.size(); }
    // What the units take, as counted against the total's bytes.
    std::size_t bytes() const { return bytes_; }
    // The units in the order their devices were first heard; the set is left empty.
    std::vector<Unit> take();
    // The same, where they lie, with where and when each was heard; the set is left empty.
    Kept take_kept();
    void reserve(std::size_t units);
    // Gives up the last device of the sender holding the most of the measure, to pay what its room owes, and says
    // what it took of the total's bytes; none when the set is empty. A set that has given back most of what it
    // held lets go of the room its places took.
    std::optional<std::size_t> give_back(Measure measure);
    // What the set took in all, never less what it gave up.
    std::size_t added(Measure measure) const { return measure == Measure::devices ? added_.devices : added_.bytes; }

private:
    friend Unit* merge_unit(UnitSet& units, Unit unit, std::size_t room, std::size_t rank);
    friend Unit* merge_measured(UnitSet& units, Unit unit, std::size_t room, std::size_t rank,
                                std::optional<std::size_t> size);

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
    bool full(Measure measure, std::size_t room, std::size_t more) const;
    bool make_way(Measure measure, std::size_t room, const std::string& sender, std::size_t size);
    bool grow(std::size_t place, std::size_t size);
    std::optional<std::size_t> giving_way(Measure measure, std::size_t room, const std::string& sender,
                                          std::size_t size);
    std::size_t last_of_most(Measure measure, const Room& room) const;
    std::size_t measured(Measure measure, const Load& load) const;
    std::size_t taken(Measure measure, std::size_t place) const;
    void drop(std::size_t place);
    void compact();
    void set_load(const std::string& key, Sender& sender, Load after);

    ScanBounds bounds_;
    ScanTotal* shared_ = nullptr;
    bool paying_ = false;  // giving back a unit for what its room owes
    // The units held, each in a place of its own, and what the set knows of each: the vector the scan's record
    // ends in, so that finishing the scan orders the units where they are and never holds a second copy of
    // them. A device that gives way leaves its place free for the next newcomer.
    std::vector<Unit> units_;
    std::vector<Held> held_;
    std::vector<std::size_t> free_;
    std::uint64_t next_ = 0;  // the order of the next device first heard, in a set of its own
    std::size_t bytes_ = 0;
    Load added_;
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
// The device's signed pin and the binding judged on it go together: a sighting that fills a held device's missing
// pin brings its verdict along when it names the same key and serial, and one that names others vouches for them,
// not for the device held, so its pin is judged bad there. Says which unit of the set took something of this one
// (a newcomer, or a held device it filled or became the base of), or nullptr when the set kept nothing of it.
Unit* merge_unit(UnitSet& units, Unit unit, std::size_t room = 0, std::size_t rank = 0);
// The same for a unit a room kept, whose size is known already.
Unit* merge_unit(UnitSet& units, Unit unit, const KeptPlace& kept);

// Whether a unit's signed pin waits for its signature to be checked: a unit is made with its binding absent, and a
// signed pin is judged where it is kept (ScanRooms), as "first" when the signature holds and "bad" when not; the
// known keys turn "first" into the binding shown once the scan ends.
bool awaits_judgement(const Unit& unit);

// The rooms of one scan. Each room is merged into by its own threads only (the addresses of one adapter share its
// IPv4 room), under a lock of its own, and judges each signature it keeps there and then, once per key, serial and
// pin it holds, so that what one adapter and family hears is read and judged apart from every other, and the
// scan's end has no signature left to check. The rooms share one total through ScanTotal, and take() makes the
// exact max-min sharing of it once, merging every room's devices into one set in the order they were first heard,
// so the scan holds each device once however many rooms heard it, and never more than its total.
class ScanRooms {
public:
    explicit ScanRooms(std::size_t rooms, ScanBounds bounds = scan_bounds);
    void merge(Unit unit, std::size_t room, std::size_t rank);
    // What the rooms hold, shared and merged, in the order their devices were first heard; they are left empty,
    // and keep nothing merged afterwards (a thread still parsing past its scan's answer).
    std::vector<Unit> take();
    // The same, ordered as sort_units orders it: each unit moved once, from its room to its place in the record.
    std::vector<Unit> take_by_name();
    // Signatures checked so far.
    std::size_t signature_checks() const { return checks_.load(); }
    const ScanTotal& total() const { return total_; }
    // Holds the room still, as its own threads do while they merge into it: nothing of another room waits for it.
    std::unique_lock<std::mutex> hold(std::size_t room) { return std::unique_lock(rooms_.at(room)->mutex); }

private:
    struct Room {
        Room(ScanBounds bounds, ScanTotal& total) : units(bounds, total) {}
        std::mutex mutex;
        UnitSet units;
        bool taken = false;
    };
    std::vector<Unit> take(bool by_name);
    void judge(Unit& unit);
    void pay(Room& own, std::size_t room);
    void settle(std::size_t room);

    ScanBounds bounds_;
    ScanTotal total_;
    std::vector<std::unique_ptr<Room>> rooms_;
    std::atomic<std::size_t> checks_{0};
};

// By host name, then serial, compared as bytes; equal units keep their order.
void sort_units(std::vector<Unit>& units);

}  // namespace pellora::discovery
