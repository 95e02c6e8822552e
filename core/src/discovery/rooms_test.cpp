// The rooms of a scan: each merged into and judged on its own, sharing one total by max-min fairness.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_key.hpp"
#include "discovery/units.hpp"

namespace pellora::discovery {
namespace {

std::array<std::uint8_t, 32> pin_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> pin{};
    pin.fill(fill);
    return pin;
}

// A reply of a device that vouches for an HTTPS key pin with its device key, signed for `signed_for`.
FindReply signed_reply(const devsim::DeviceKey& key, const std::string& serial, const std::string& signed_for,
                       std::uint8_t pin = 0xAB) {
    FindReply r;
    r.serial = serial;
    r.hostname = serial;
    r.pubkey = key.public_base64();
    const auto value = devsim::sign_pin(key, signed_for, pin_of(pin));
    r.signed_pin.emplace();
    std::copy(value.begin(), value.end(), r.signed_pin->begin());
    return r;
}

Sender v4_sender(std::size_t n) {
    return Sender{addr::Ipv4Bytes{10, 9, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, 5959, 0};
}
const Sender v6_sender{addr::Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7, 0x7}, 5959, 3};

const Unit* find(const std::vector<Unit>& units, const std::string& serial) {
    const auto at = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.serial == serial; });
    return at == units.end() ? nullptr : &*at;
}

// Room 0 is an adapter's IPv4 room asked from three addresses (ranks 0 to 2), room 1 the same adapter's IPv6 room
// (rank 3). A room checks a signature when it keeps it, once for each key, serial and pin, whichever order its
// threads hear the device in and however often; the verdict goes with the pin into the scan's record.
TEST(ScanRooms, EachRoomChecksEachSignatureItKeepsOnceAndTheVerdictGoesWithThePin) {
    const auto key = devsim::DeviceKey::generate();
    const auto other = devsim::DeviceKey::generate();
    ScanRooms rooms(2);
    const auto heard4 = [&](const FindReply& r, std::size_t rank, std::size_t n = 1) {
        rooms.merge(make_unit(r, v4_sender(n), "10.9.0." + std::to_string(rank + 1), std::nullopt), 0, rank);
    };
    struct Step {
        const char* what;
        std::function<void()> hear;
        std::size_t checks;  // in all, after the step
    };
    const FindReply honest = signed_reply(key, "SN1", "SN1");
    FindReply unsigned_first = signed_reply(other, "SN3", "SN3");
    unsigned_first.signed_pin.reset();
    const Step steps[] = {
        {"an honest device heard by the last address first", [&] { heard4(honest, 2); }, 1},
        {"then by the first, which becomes its base with the same pin", [&] { heard4(honest, 0); }, 1},
        {"and again and again by every address",
         [&] {
             for (int i = 0; i < 5; ++i)
                 for (std::size_t rank : {0, 1, 2}) heard4(honest, rank);
         },
         1},
        {"over IPv6: another room, which judges what it keeps itself",
         [&] { rooms.merge(make_unit(honest, v6_sender, "", 3u), 1, 3); }, 2},
        {"a device whose pin was signed for another serial", [&] { heard4(signed_reply(key, "SN2", "SNX"), 1); }, 3},
        {"a device first heard without a pin", [&] { heard4(unsigned_first, 0, 2); }, 3},
        {"filled by a sighting naming another key: bad without a check",
         [&] { heard4(signed_reply(key, "SN3", "SN3"), 1, 2); }, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.hear();
        EXPECT_EQ(rooms.signature_checks(), step.checks);
    }
    const std::vector<Unit> units = rooms.take();
    ASSERT_EQ(units.size(), 3u);
    const Unit* sn1 = find(units, "SN1");
    ASSERT_TRUE(sn1);
    EXPECT_EQ(sn1->heard_on, "10.9.0.1") << "the first address's sighting is the base";
    EXPECT_EQ(sn1->zone, 3u);
    EXPECT_EQ(sn1->binding, trust::Binding::first) << "the signature holds: the key state decides the rest";
    EXPECT_EQ(find(units, "SN2")->binding, trust::Binding::bad);
    EXPECT_EQ(find(units, "SN3")->binding, trust::Binding::bad);
    EXPECT_TRUE(find(units, "SN3")->signed_pin);
    EXPECT_EQ(rooms.signature_checks(), 3u) << "taking the record checks nothing";
}

// A flood of signed devices costs a check only for what its room keeps: a sender past its part is refused
// before any check.
TEST(ScanRooms, ARefusedDeviceCostsNoCheck) {
    const auto key = devsim::DeviceKey::generate();
    ScanRooms rooms(1);
    const std::size_t sent = scan_bounds.devices_per_sender + 100;
    for (std::size_t i = 0; i < sent; ++i) {
        const std::string serial = "F" + std::to_string(i);
        rooms.merge(make_unit(signed_reply(key, serial, serial), v4_sender(1), "10.9.0.1", std::nullopt), 0, 0);
    }
    EXPECT_EQ(rooms.signature_checks(), scan_bounds.devices_per_sender);
    EXPECT_EQ(rooms.take().size(), scan_bounds.devices_per_sender);
}

// No lock is shared by the rooms: while one room is held as its own thread holds it (a flood's thread merging), the
// others merge and judge all they hear. Were a lock shared, this would never end.
TEST(ScanRooms, ARoomMergesAndJudgesWhileAnotherIsHeld) {
    const auto key = devsim::DeviceKey::generate();
    ScanRooms rooms(3);
    const auto busy = rooms.hold(0);
    auto others = std::async(std::launch::async, [&] {
        for (std::size_t room : {1, 2})
            for (std::size_t i = 0; i < 50; ++i) {
                const std::string serial = "R" + std::to_string(room) + "-" + std::to_string(i);
                rooms.merge(make_unit(signed_reply(key, serial, serial), v4_sender(i), "10.9.0.1", std::nullopt), room,
                            room);
            }
    });
    others.get();
    EXPECT_EQ(rooms.signature_checks(), 100u);
}

// Floods in two rooms heard at once by their own threads, and honest rooms heard beside and after them: every
// honest device is kept, the floods share what is left of the total evenly, and the total is never passed.
TEST(ScanRooms, RoomsHeardAtOnceShareOneTotalMaxMin) {
    ScanBounds bounds = scan_bounds;
    bounds.devices = 1000;
    ScanRooms rooms(4, bounds);
    const auto flood = [&](std::size_t room) {
        for (std::size_t i = 0; i < 5000; ++i) {
            FindReply r;
            r.serial = "F" + std::to_string(room) + "-" + std::to_string(i);
            rooms.merge(make_unit(r, v4_sender(i / 200), "10.9.0." + std::to_string(room + 1), std::nullopt), room,
                        room);
        }
    };
    const auto honest = [&](std::size_t room, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            FindReply r;
            r.serial = "H" + std::to_string(room) + "-" + std::to_string(i);
            rooms.merge(make_unit(r, v4_sender(i), "10.9.0." + std::to_string(room + 1), std::nullopt), room, room);
        }
    };
    {
        std::jthread a([&] { flood(0); }), b([&] { flood(1); }), c([&] { honest(2, 100); });
    }
    honest(3, 300);
    const std::vector<Unit> units = rooms.take();
    EXPECT_EQ(units.size(), bounds.devices);
    const auto count = [&](const std::string& prefix) {
        return std::count_if(units.begin(), units.end(), [&](const Unit& u) { return u.serial.starts_with(prefix); });
    };
    EXPECT_EQ(count("H2-"), 100);
    EXPECT_EQ(count("H3-"), 300);
    EXPECT_NEAR(count("F0-"), 300, 1);
    EXPECT_NEAR(count("F1-"), 300, 1);
}

// A room whose flood filled the whole total and then stopped (its request's burst over) hears nothing more, and so
// never merges again: the rooms heard after it take from it, and together hold no more than the total once they are
// done. Meanwhile what they keep never passes the total but for a unit of each thread merging, and what they hold
// past it is only what rooms busy merging owe: less than what those keep.
TEST(ScanRooms, ARoomThatFellSilentGivesBackWhatTheOthersTake) {
    ScanBounds bounds = scan_bounds;
    bounds.devices = 1000;
    ScanRooms rooms(4, bounds);
    const auto flood = [&](std::size_t room, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            FindReply r;
            r.serial = "F" + std::to_string(room) + "-" + std::to_string(i);
            rooms.merge(make_unit(r, v4_sender(i / 200), "10.9.0." + std::to_string(room + 1), std::nullopt), room,
                        room);
            EXPECT_LE(rooms.total().kept(Measure::devices), bounds.devices + 3) << "three threads merge at once";
            EXPECT_LE(rooms.total().held(Measure::devices), 2 * bounds.devices);
        }
    };
    flood(0, 1000);
    {
        std::jthread a([&] { flood(1, 3000); }), b([&] { flood(2, 3000); }), c([&] { flood(3, 3000); });
    }
    EXPECT_LE(rooms.total().held(Measure::devices), bounds.devices);
    const std::vector<Unit> units = rooms.take();
    EXPECT_EQ(units.size(), bounds.devices);
    for (const char* prefix : {"F0-", "F1-", "F2-", "F3-"}) {
        SCOPED_TRACE(prefix);
        EXPECT_NEAR(std::count_if(units.begin(), units.end(),
                                  [&](const Unit& u) { return u.serial.starts_with(prefix); }),
                    250, 1);
    }
}

// A flood's thread stopped by the system in the middle of a merge (its room's lock held) is charged what the honest
// rooms take past the total, and pays once its lock is free: the honest devices are all kept, none waits, and what
// the rooms hold past the total meanwhile is only what the held room owes.
TEST(ScanRooms, ARoomHeldInTheMiddleOfAMergeOwesWhatOthersTakeAndPaysOnceFree) {
    ScanBounds bounds = scan_bounds;
    bounds.devices = 1000;
    ScanRooms rooms(3, bounds);
    const auto hear = [&](const std::string& prefix, std::size_t room, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            FindReply r;
            r.serial = prefix + std::to_string(i);
            rooms.merge(make_unit(r, v4_sender(i / 200), "10.9.0." + std::to_string(room + 1), std::nullopt), room,
                        room);
        }
    };
    hear("F-", 0, 1000);
    EXPECT_EQ(rooms.total().held(Measure::devices), bounds.devices);
    {
        const auto stopped = rooms.hold(0);
        hear("H-", 1, 50);
        EXPECT_EQ(rooms.total().held(Measure::devices), bounds.devices + 50) << "the held room owes, not pays";
        EXPECT_EQ(rooms.total().kept(Measure::devices), bounds.devices);
        EXPECT_EQ(rooms.total().owed(Measure::devices, 0), 50u);
    }
    hear("G-", 2, 1);
    EXPECT_EQ(rooms.total().held(Measure::devices), bounds.devices) << "paid by the next room to charge it";
    EXPECT_EQ(rooms.total().owed(Measure::devices, 0), 0u);
    const std::vector<Unit> units = rooms.take();
    EXPECT_EQ(units.size(), bounds.devices);
    EXPECT_EQ(std::count_if(units.begin(), units.end(), [](const Unit& u) { return u.serial.starts_with("H-"); }), 50);
    EXPECT_EQ(std::count_if(units.begin(), units.end(), [](const Unit& u) { return u.serial.starts_with("G-"); }), 1);
}

// One sighting sent to a scan's rooms: the room and the rank of the thread that heard it.
struct Sighting {
    Unit unit;
    std::size_t room = 0;
    std::size_t rank = 0;
};

// Devices heard by two adapters over both families, in the order a scan's threads might hear them: rooms 0 and 1 are
// two adapters' IPv4 rooms (ranks 0 and 1, and 2), rooms 2 and 3 their IPv6 rooms (ranks 3 and 4). A device is heard
// in several rooms, by a later thread first, by its MAC in another letter case, and devices without a serial bear one
// host name, so that the order they were first heard in decides theirs.
std::vector<Sighting> sightings_of_two_adapters() {
    const auto reply = [](std::string serial, std::string host, std::string mac = "") {
        FindReply r;
        r.serial = std::move(serial);
        r.hostname = std::move(host);
        r.mac = std::move(mac);
        r.link_local = addr::Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7, 0x7};
        return r;
    };
    const auto v4 = [](const FindReply& r, std::size_t room, std::size_t rank) {
        return Sighting{make_unit(r, v4_sender(rank + 1),
                                  "10.9." + std::to_string(room) + "." + std::to_string(rank + 1), std::nullopt),
                        room, rank};
    };
    const auto v6 = [](const FindReply& r, std::size_t room, std::uint32_t zone) {
        Sender sender = v6_sender;
        sender.scope = zone;
        return Sighting{make_unit(r, sender, "", zone), room, room + 1};
    };
    std::vector<Sighting> heard;
    heard.push_back(v4(reply("S1", "gw"), 0, 1));
    heard.push_back(v6(reply("S1", "gw"), 2, 3));
    heard.push_back(v6(reply("", "twin", "02:BB"), 3, 4));
    heard.push_back(v4(reply("", "twin", "02:AA"), 1, 2));
    heard.push_back(v4(reply("S1", "gw"), 0, 0));
    heard.push_back(v6(reply("S1", "gw"), 3, 4));
    heard.push_back(v6(reply("", "twin", "02:aa"), 2, 3));
    heard.push_back(v6(reply("S2", ""), 2, 3));
    heard.push_back(v4(reply("S0", "gw"), 1, 2));
    heard.push_back(v4(reply("S2", ""), 0, 0));
    for (std::size_t i = 0; i < 60; ++i) {
        const FindReply r = reply("N" + std::to_string(i), "host" + std::to_string(i % 7));
        heard.push_back(i % 3 == 0 ? v6(r, 2 + i % 2, 3 + static_cast<std::uint32_t>(i % 2)) : v4(r, i % 2, i % 2));
    }
    return heard;
}

// The record ordered by name is the one taken in the order first heard and then ordered by name, each unit moved
// once: for rooms that fit the total whole, merged where they lie, it is what one set hearing every sighting in turn
// makes of them; for rooms holding more than the total at the end (a room stopped in the middle of a merge still
// owing what others took: room 4, a third adapter's flood), it comes of the sharing of the total.
TEST(ScanRooms, TheRecordTakenByNameIsTheOneTakenInTheOrderHeardThenSortedWhetherTheRoomsFitTheTotalOrNot) {
    struct Row {
        const char* what;
        bool owing;  // a room still owes what others took past the total when the record is taken
    };
    const Row rows[] = {{"rooms within the total", false}, {"a room still owing past the total", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScanBounds bounds = scan_bounds;
        bounds.devices = 100;  // the sightings name 65 devices
        const auto hear = [&](ScanRooms& rooms) {
            if (row.owing) {
                Sender sender = v6_sender;
                sender.scope = 9;
                for (std::size_t i = 0; i < bounds.devices; ++i) {
                    FindReply r;
                    r.serial = "F" + std::to_string(i);
                    r.hostname = "flood";
                    rooms.merge(make_unit(r, sender, "", 9u), 4, 5);
                }
            }
            const auto stopped = row.owing ? rooms.hold(4) : std::unique_lock<std::mutex>{};
            for (Sighting& s : sightings_of_two_adapters()) rooms.merge(std::move(s.unit), s.room, s.rank);
        };
        ScanRooms by_name(5, bounds), heard(5, bounds);
        hear(by_name);
        hear(heard);
        std::vector<Unit> in_order = heard.take();
        std::vector<Unit> named = by_name.take_by_name();
        if (row.owing) {
            EXPECT_EQ(in_order.size(), bounds.devices) << "the total is shared at the end";
        } else {
            // One set of the scan's own, hearing every sighting in turn.
            UnitSet one(bounds);
            for (Sighting& s : sightings_of_two_adapters()) merge_unit(one, std::move(s.unit), s.room, s.rank);
            const std::vector<Unit> expected = one.take();
            ASSERT_EQ(in_order.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                EXPECT_EQ(in_order[i], expected[i]) << "device " << i << ": " << expected[i].serial;
            const Unit* s1 = find(in_order, "S1");
            ASSERT_TRUE(s1);
            EXPECT_EQ(s1->heard_on, "10.9.0.1") << "the first thread's sighting is the base";
            EXPECT_EQ(s1->zone, 3u) << "and the first IPv6 thread's its zone";
        }
        sort_units(in_order);
        ASSERT_EQ(named.size(), in_order.size());
        for (std::size_t i = 0; i < named.size(); ++i)
            EXPECT_EQ(named[i], in_order[i]) << "place " << i << ": " << in_order[i].serial << " " << in_order[i].mac;
        const auto twin = std::find_if(named.begin(), named.end(), [](const Unit& u) { return u.hostname == "twin"; });
        ASSERT_NE(twin, named.end());
        EXPECT_EQ(twin->mac, "02:BB") << "of equal names and serials, the one heard first comes first";
    }
}

// What a room may take of the total, by what it and the others keep, and who pays for what is taken past it.
TEST(ScanTotal, PastTheTotalARoomTakesOnlyFromOneKeepingMoreWhichOwesIt) {
    ScanBounds bounds = scan_bounds;
    bounds.devices = 100;
    bounds.bytes = 10000;
    ScanTotal total(3, bounds);
    total.changed(0, 60, 6000);
    total.changed(1, 30, 3500);
    struct Case {
        const char* what;
        Measure measure;
        std::size_t room, more;
        bool admitted;
    };
    const auto expect_admits = [&](std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(total.admits(c.measure, c.room, c.more), c.admitted);
        }
    };
    expect_admits({
        {"a device within the total", Measure::devices, 0, 1, true},
        {"bytes within the total", Measure::bytes, 2, 400, true},
        {"bytes past it, by a room keeping none", Measure::bytes, 2, 600, true},
        {"bytes past it, by the room keeping the most", Measure::bytes, 0, 600, false},
    });
    EXPECT_FALSE(total.over(Measure::devices));
    total.changed(2, 5, 500);
    EXPECT_EQ(total.charge(Measure::devices, 2, 5), std::nullopt) << "within the total";
    total.changed(2, 10, 0);
    EXPECT_TRUE(total.over(Measure::devices));
    EXPECT_EQ(total.most(Measure::devices), 0u);
    expect_admits({
        {"the room keeping the most", Measure::devices, 0, 1, false},
        {"a room keeping less than it", Measure::devices, 1, 1, true},
        {"a room that would then keep more than the one giving way", Measure::devices, 1, 16, false},
    });

    struct Charge {
        const char* what;
        std::ptrdiff_t grows;  // what the charging room takes now
        std::size_t grew;      // what it took in all, by its last merge
        std::size_t room;      // the charging room
        std::size_t debtor;
        std::size_t owed;
    };
    const Charge charges[] = {
        {"the room keeping the most owes what was taken past the total", 0, 10, 2, 0, 5},
        {"the room keeping the most pays itself", 1, 1, 0, 0, 1},
        {"by the room next to it, which it would pass: the room taking pays itself", 26, 26, 1, 1, 26},
    };
    for (const Charge& c : charges) {
        SCOPED_TRACE(c.what);
        total.changed(c.room, c.grows, 0);
        EXPECT_EQ(total.charge(Measure::devices, c.room, c.grew), c.debtor);
        EXPECT_EQ(total.owed(Measure::devices, c.debtor), c.owed);
        EXPECT_EQ(total.kept(Measure::devices), bounds.devices);
        EXPECT_EQ(total.charge(Measure::devices, c.room, c.grew), std::nullopt) << "charged once";
        // Paid as a room pays, a unit at a time.
        for (std::size_t unit = 0; unit < c.owed; ++unit) {
            total.changed(c.debtor, -1, 0, true);
            total.paid(c.debtor, 0);
        }
        EXPECT_FALSE(total.owes(c.debtor));
        EXPECT_EQ(total.held(Measure::devices), bounds.devices);
    }
    expect_admits({
        {"the room that paid, still keeping the most", Measure::devices, 0, 1, false},
        {"a room keeping less than it, again", Measure::devices, 2, 1, true},
    });

    // A unit paying a debt of bytes gives back its device too, and more bytes than were owed: what passes the debt
    // is no longer kept either, so what the rooms keep stays what they hold.
    total.changed(2, 0, 400);
    EXPECT_EQ(total.charge(Measure::bytes, 2, 400), 0u);
    EXPECT_EQ(total.owed(Measure::bytes, 0), 400u);
    total.changed(0, -1, -450, true);
    total.paid(0, 450);
    EXPECT_FALSE(total.owes(0));
    EXPECT_EQ(total.kept(Measure::bytes), total.held(Measure::bytes));
    EXPECT_EQ(total.kept(Measure::devices), total.held(Measure::devices));
    EXPECT_EQ(total.held(Measure::devices), bounds.devices - 1);
}

}  // namespace
}  // namespace pellora::discovery
