// Units made from replies, merged per device, ordered, and written as the JSON the page reads.
#include "discovery/units.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

namespace pellora::discovery {
namespace {

using Json = nlohmann::ordered_json;

const Sender from_v4{addr::Ipv4Bytes{192, 0, 2, 7}, 5959, 0};
const Sender from_v6{addr::Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d},
                     5959, 12};
const addr::Ipv6Bytes fe80_1{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

FindReply reply_of(std::string serial, std::string mac = "", std::string hostname = "") {
    FindReply r;
    r.serial = std::move(serial);
    r.mac = std::move(mac);
    r.hostname = std::move(hostname);
    return r;
}

trust::SignedPin counting_pin(std::uint8_t start) {
    trust::SignedPin pin;
    for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<std::uint8_t>(start + i);
    return pin;
}

TEST(MakeUnit, FieldsOfAnIpv4AndAnIpv6Sighting) {
    FindReply r = reply_of("SN1", "02:aB:00:00:00:01", "gw");
    r.model = "KV";
    r.version = "7.4.2";
    r.iface = "br-lan";
    r.addresses = {"192.0.2.7/24"};
    r.uptime_secs = 99;
    r.pubkey = "key=";
    r.device_class = "router";
    r.link_local = fe80_1;
    r.signed_pin = counting_pin(0);

    Unit v4 = make_unit(r, from_v4, "192.0.2.1", std::nullopt);
    EXPECT_EQ(v4.from, "192.0.2.7");
    EXPECT_EQ(v4.heard_on, "192.0.2.1");
    EXPECT_EQ(v4.link_local, "fe80::1");
    EXPECT_EQ(v4.dial, "") << "over IPv4 a link-local address cannot be dialled";
    EXPECT_FALSE(v4.zone);
    EXPECT_EQ(v4.tls_pin,
              "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F");
    EXPECT_EQ(v4.tls_pin.size(), 95u);
    EXPECT_EQ(v4.key_state, "");
    EXPECT_EQ(v4.adapter, "");
    EXPECT_EQ(v4.binding, trust::Binding::absent);
    EXPECT_EQ(v4.signed_pin, r.signed_pin);
    EXPECT_EQ(v4.mac, "02:aB:00:00:00:01");
    EXPECT_EQ(v4.device_class, "router");

    Unit v6 = make_unit(r, from_v6, "", 12);
    EXPECT_EQ(v6.from, "fe80::1c2d:3e4f:5a6b:7c8d") << "no zone in from";
    EXPECT_EQ(v6.heard_on, "");
    EXPECT_EQ(v6.zone, 12u);
    EXPECT_EQ(v6.dial, "https://[fe80::1%12]:17845");

    FindReply bare = reply_of("SN2");
    Unit plain = make_unit(bare, from_v6, "", 3);
    EXPECT_EQ(plain.dial, "") << "no link-local address in the reply";
    EXPECT_EQ(plain.tls_pin, "");
    EXPECT_FALSE(plain.signed_pin);
}

TEST(MergeUnit, OneUnitPerDeviceWithTheFirstSightingAsBase) {
    UnitSet heard;
    FindReply first = reply_of("SN1", "02:00:00:00:00:01", "first name");
    first.addresses = {"192.0.2.7/24"};
    merge_unit(heard, make_unit(first, from_v4, "192.0.2.1", std::nullopt));

    FindReply again = reply_of("SN1", "other", "second name");
    again.addresses = {"elsewhere"};
    again.link_local = fe80_1;
    again.signed_pin = counting_pin(5);
    merge_unit(heard, make_unit(again, from_v6, "", 12));
    merge_unit(heard, make_unit(again, Sender{addr::Ipv4Bytes{198, 51, 100, 1}, 1, 0}, "198.51.100.2", std::nullopt));

    const std::vector<Unit> units = heard.take();
    ASSERT_EQ(units.size(), 1u);
    const Unit& u = units[0];
    EXPECT_EQ(u.hostname, "first name");
    EXPECT_EQ(u.mac, "02:00:00:00:00:01");
    EXPECT_EQ(u.from, "192.0.2.7");
    EXPECT_EQ(u.heard_on, "192.0.2.1");
    EXPECT_EQ(u.addresses, std::vector<std::string>{"192.0.2.7/24"});
    EXPECT_EQ(u.zone, 12u);
    EXPECT_EQ(u.dial, "https://[fe80::1%12]:17845");
    EXPECT_EQ(u.link_local, "fe80::1");
    EXPECT_EQ(u.signed_pin, counting_pin(5));
    EXPECT_EQ(u.tls_pin.substr(0, 5), "05:06");

    // Heard over IPv6 first: a later IPv4 sighting gives heard_on, from and addresses.
    UnitSet heard_later;
    merge_unit(heard_later, make_unit(again, from_v6, "", 12));
    merge_unit(heard_later, make_unit(first, from_v4, "192.0.2.1", std::nullopt));
    const std::vector<Unit> later = heard_later.take();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].from, "192.0.2.7");
    EXPECT_EQ(later[0].heard_on, "192.0.2.1");
    EXPECT_EQ(later[0].addresses, std::vector<std::string>{"192.0.2.7/24"});
    EXPECT_EQ(later[0].hostname, "second name");
}

TEST(MergeUnit, IdentityIsTheSerialElseTheMacWithoutLetterCase) {
    struct Case {
        const char* what;
        std::vector<FindReply> replies;
        std::size_t units;
    };
    const Case cases[] = {
        {"MACs differing in case, no serial",
         {reply_of("", "02:AB:CD:00:00:01"), reply_of("", "02:ab:cd:00:00:01")},
         1},
        {"a serial and a bare MAC", {reply_of("SN1", "02:00:00:00:00:01"), reply_of("", "02:00:00:00:00:01")}, 2},
        {"neither serial nor MAC", {reply_of(""), reply_of("")}, 1},
        {"one serial, two MACs", {reply_of("SN1", "a"), reply_of("SN1", "b")}, 1},
        {"serials differing in case", {reply_of("sn1"), reply_of("SN1")}, 2},
    };
    for (const Case& c : cases) {
        UnitSet heard;
        for (const auto& r : c.replies) merge_unit(heard, make_unit(r, from_v4, "192.0.2.1", std::nullopt));
        EXPECT_EQ(heard.take().size(), c.units) << c.what;
    }
}

// Devices past the total are dropped, the devices held still fill what they lack while the total has the bytes,
// and one sender address cannot take the place of others.
TEST(UnitSet, HoldsItsTotalOfDevicesInOrderAndStillFillsThoseItHolds) {
    const auto from = [](int i) {
        return Sender{addr::Ipv4Bytes{10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 5959, 0};
    };
    const std::size_t one_unit = unit_json_size(make_unit(reply_of("SN10"), from(10), "192.0.2.1", std::nullopt)) + 1;
    struct Case {
        const char* bound;
        ScanBounds bounds;
        std::size_t kept;
        bool filled;  // whether a held device's later sighting still fills what it lacks
    };
    const Case cases[] = {
        {"devices", ScanBounds{.devices_per_sender = 4, .devices = 50, .bytes = 1u << 20}, 50, true},
        // Every sender holds as much: none gives way for the bytes of a fill, which would take the total past
        // its bound.
        {"bytes", ScanBounds{.devices_per_sender = 4, .devices = 4096, .bytes = 30 * one_unit}, 30, false},
        {"bytes, with some to spare",
         ScanBounds{.devices_per_sender = 4, .devices = 4096, .bytes = 30 * one_unit + one_unit / 2}, 30, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        UnitSet heard(c.bounds);
        for (int i = 10; i < 100; ++i)
            merge_unit(heard, make_unit(reply_of("SN" + std::to_string(i)), from(i), "192.0.2.1", std::nullopt));
        EXPECT_EQ(heard.size(), c.kept) << "a device past the total is dropped";
        EXPECT_LE(heard.bytes(), c.bounds.bytes);

        // A device already held, heard again over IPv6, gains what its first sighting lacked when the total
        // has the bytes for it.
        FindReply again = reply_of("SN17");
        again.link_local = fe80_1;
        merge_unit(heard, make_unit(again, from_v6, "", 12));
        EXPECT_LE(heard.bytes(), c.bounds.bytes);
        Neighbours n;
        n.units = heard.take();
        ASSERT_EQ(n.units.size(), c.kept);
        for (std::size_t i = 0; i < n.units.size(); ++i) EXPECT_EQ(n.units[i].serial, "SN" + std::to_string(10 + i));
        EXPECT_EQ(n.units[7].zone.has_value(), c.filled);
        EXPECT_EQ(n.units[7].dial, c.filled ? "https://[fe80::1%12]:17845" : "");
        EXPECT_LE(neighbours_json(n).size(), c.bounds.bytes + 200) << "the answer stays within the total";
        EXPECT_EQ(heard.size(), 0u) << "taking empties the set";
        EXPECT_EQ(heard.bytes(), 0u);
    }

    // One sender adds its share of new devices; the same devices from their own addresses are all kept.
    UnitSet heard;
    for (int i = 0; i < 300; ++i)
        merge_unit(heard, make_unit(reply_of("FLOOD" + std::to_string(i)), from(1), "192.0.2.1", std::nullopt));
    for (int i = 0; i < 300; ++i)
        merge_unit(heard, make_unit(reply_of("SN" + std::to_string(i)), from(2 + i), "192.0.2.1", std::nullopt));
    EXPECT_EQ(heard.size(), scan_bounds.devices_per_sender + 300);

    // The same address on other links is another sender each: routers of separate networks share gateway
    // addresses.
    for (int i = 0; i < 10; ++i)
        merge_unit(heard, make_unit(reply_of("GW" + std::to_string(i)), from(1), "192.0.3." + std::to_string(i + 1),
                                    std::nullopt));
    for (std::uint32_t zone = 1; zone <= 10; ++zone)
        merge_unit(heard, make_unit(reply_of("LL" + std::to_string(zone)), from_v6, "", zone));
    EXPECT_EQ(heard.size(), scan_bounds.devices_per_sender + 320);

    // A set emptied by take starts afresh: the identities and senders it held are gone with its units.
    heard.take();
    merge_unit(heard, make_unit(reply_of("SN7", "", "new"), from(1), "192.0.2.1", std::nullopt));
    ASSERT_EQ(heard.take().at(0).hostname, "new");
}

// The rooms (an adapter and a family each) share one total by max-min fairness: once it is reached, the room
// holding the most gives up a device to a newcomer of a room holding less, as long as it keeps no less than
// that room will; so a room needing less than an even part gets all it needs, and the rooms needing more share
// the rest evenly. Within a room, the sender holding the most gives up its last device for a newcomer of a
// sender holding less, as long as it keeps no less than the newcomer's sender will; among equals, those first
// heard stay.
TEST(UnitSet, RoomsShareOneTotalMaxMinAndSendersWithinARoomToo) {
    struct Group {
        const char* name;  // the serials' start
        std::size_t devices;
        bool one_sender;  // all from one address, else each from its own
        std::size_t room;
        bool long_names;  // host names as long as a reply may carry
    };
    struct Case {
        const char* what;
        ScanBounds bounds;
        std::vector<Group> groups;
        std::vector<std::size_t> kept;  // per group
    };
    const auto unit_of = [](const Group& g, std::size_t i, std::size_t first_sender) {
        FindReply r = reply_of(g.name + std::to_string(i), "", g.long_names ? std::string(longest_text, 'h') : "");
        const std::size_t n = first_sender + (g.one_sender ? 0 : i);
        const Sender from{addr::Ipv4Bytes{10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, 5959,
                          0};
        return make_unit(r, from, "192.0.2." + std::to_string(g.room + 1), std::nullopt);
    };
    const std::size_t long_unit = unit_json_size(unit_of({"L", 1, true, 0, true}, 0, 0)) + 1;
    const std::size_t short_unit = unit_json_size(unit_of({"S", 1, true, 0, false}, 0, 0)) + 1;
    const ScanBounds eight{.devices_per_sender = 4, .devices = 8, .bytes = 1u << 20};
    const Case cases[] = {
        {"the senders holding the most make way for new ones",
         eight,
         {{"A", 4, true, 0, false}, {"B", 4, true, 0, false}, {"C", 2, false, 0, false}},
         {3, 3, 2}},
        {"among senders holding as much, the first heard stay",
         eight,
         {{"A", 8, false, 0, false}, {"B", 2, false, 0, false}},
         {8, 0}},
        {"a room needing less than an even part gets all it needs from the room holding the total",
         eight,
         {{"A", 8, false, 0, false}, {"B", 3, false, 1, false}},
         {5, 3}},
        {"two rooms needing more share the total evenly",
         eight,
         {{"A", 8, false, 0, false}, {"B", 8, false, 1, false}},
         {4, 4}},
        {"a small room whole, the two needing more share the rest evenly",
         {.devices_per_sender = 4, .devices = 12, .bytes = 1u << 20},
         {{"A", 12, false, 0, false}, {"B", 2, false, 1, false}, {"C", 20, false, 2, false}},
         {5, 2, 5}},
        {"a flood coming later takes only what the others leave, and gives way to a room holding less",
         {.devices_per_sender = 4, .devices = 12, .bytes = 1u << 20},
         {{"A", 3, false, 0, false}, {"B", 3, false, 1, false}, {"C", 20, false, 2, false}, {"D", 2, false, 1, false}},
         {3, 3, 5, 1}},
        {"the room holding the most bytes makes way for a room of short replies until neither holds more",
         {.devices_per_sender = 4, .devices = 100, .bytes = 4 * long_unit},
         {{"L", 4, true, 0, true}, {"S", 4, false, 1, false}},
         {2, 3}},
        {"a sender holding the most bytes makes way for short replies of its room",
         {.devices_per_sender = 4, .devices = 100, .bytes = 4 * long_unit + short_unit / 2},
         {{"L", 4, true, 0, true}, {"S", 3, false, 0, false}},
         {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnitSet heard(c.bounds);
        std::size_t first_sender = 1;
        for (const Group& g : c.groups) {
            for (std::size_t i = 0; i < g.devices; ++i) merge_unit(heard, unit_of(g, i, first_sender), g.room);
            first_sender += g.devices;
        }
        EXPECT_LE(heard.size(), c.bounds.devices);
        EXPECT_LE(heard.bytes(), c.bounds.bytes);
        const std::vector<Unit> units = heard.take();
        for (std::size_t k = 0; k < c.groups.size(); ++k) {
            const std::string start = c.groups[k].name;
            EXPECT_EQ(std::count_if(units.begin(), units.end(),
                                    [&](const Unit& u) { return u.serial.starts_with(start); }),
                      static_cast<std::ptrdiff_t>(c.kept[k]))
                << start;
        }
    }
}

// The scan's own total holds every honest device of a PC reaching many busy links, tens of thousands of them,
// each room (an adapter and a family) holding its link's devices whole, with or without a flood filling the
// total before them and going on after them in a room of its own.
TEST(UnitSet, TheTotalKeepsTensOfThousandsOfHonestDevicesAcrossManyRoomsWhole) {
    struct Case {
        const char* what;
        std::size_t rooms, per_room;
        bool flood;  // a room flooded with tiny replies from 1,024 addresses, before and after the honest ones
    };
    const Case cases[] = {
        {"64 rooms of 400", 64, 400, false},
        {"100 rooms of 300 beside a flood", 100, 300, true},
        {"300 rooms of 100 beside a flood", 300, 100, true},
    };
    // An honest device's reply as a router writes it: a host name, model, firmware, MAC, interface, two addresses
    // and its key.
    const auto honest = [](std::size_t room, std::size_t i) {
        FindReply r = reply_of("HX" + std::to_string(room) + "-" + std::to_string(i),
                               "64:d1:54:" + std::to_string(10 + room % 90) + ":" + std::to_string(10 + i / 100) + ":" +
                                   std::to_string(10 + i % 90),
                               "router-" + std::to_string(room) + "-" + std::to_string(i));
        r.model = "KV-5009UG+S+";
        r.version = "7.14.2 (stable)";
        r.iface = "bridge-lan";
        r.addresses = {"10." + std::to_string(room) + ".0.1/16", "fd00::" + std::to_string(i + 1) + "/64"};
        r.pubkey = "Mv6HCWvCIqE0q0rTVb2b8T+3gM4C0Pj5C2r8nbuL3Wg=";
        r.device_class = "router";
        r.uptime_secs = 86400 + i;
        const Sender from{addr::Ipv4Bytes{10, static_cast<std::uint8_t>(room % 250), static_cast<std::uint8_t>(i >> 8),
                                          static_cast<std::uint8_t>(i)},
                          5959, 0};
        return make_unit(r, from, "172.16." + std::to_string(room / 250) + "." + std::to_string(room % 250 + 1),
                         std::nullopt);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.rooms * c.per_room, std::size_t{16} << 10) << "more than the total once was";
        UnitSet heard;
        std::size_t flooded = 0;
        const auto flood = [&](std::size_t count) {
            for (std::size_t k = 0; k < count; ++k, ++flooded) {
                const Sender from{addr::Ipv4Bytes{10, 250, static_cast<std::uint8_t>((flooded % 1024) >> 8),
                                                  static_cast<std::uint8_t>(flooded % 1024)},
                                  5959, 0};
                merge_unit(heard,
                           make_unit(reply_of("TINY" + std::to_string(flooded)), from, "10.250.0.1", std::nullopt),
                           c.rooms);
            }
        };
        if (c.flood) flood(scan_bounds.devices + 8000);
        for (std::size_t room = 0; room < c.rooms; ++room)
            for (std::size_t i = 0; i < c.per_room; ++i) merge_unit(heard, honest(room, i), room);
        if (c.flood) flood(8000);
        EXPECT_LE(heard.size(), scan_bounds.devices);
        EXPECT_LE(heard.bytes(), scan_bounds.bytes);
        const std::vector<Unit> units = heard.take();
        std::vector<std::size_t> kept(c.rooms, 0);
        std::size_t tiny = 0;
        for (const Unit& u : units) {
            if (u.serial.starts_with("TINY")) {
                ++tiny;
                continue;
            }
            ++kept.at(std::stoul(u.serial.substr(2)));
        }
        EXPECT_EQ(std::count(kept.begin(), kept.end(), c.per_room), static_cast<std::ptrdiff_t>(c.rooms))
            << "every room holds all its link's devices";
        if (c.flood) {
            EXPECT_EQ(tiny, scan_bounds.devices - c.rooms * c.per_room) << "the flood keeps what the others leave";
        }
    }
}

TEST(SortUnits, ByHostNameThenSerialAsBytesKeepingEqualOnesInOrder) {
    std::vector<Unit> units;
    for (auto [host, serial, mac] :
         std::initializer_list<std::tuple<const char*, const char*, const char*>>{{"b", "2", "m1"},
                                                                                  {"b", "1", "m2"},
                                                                                  {"\xc3\xa9", "1", "m3"},
                                                                                  {"", "9", "m4"},
                                                                                  {"ab", "1", "m5"},
                                                                                  {"a", "1", "m6"},
                                                                                  {"B", "1", "m7"},
                                                                                  {"a", "1", "m8"}}) {
        Unit u;
        u.hostname = host;
        u.serial = serial;
        u.mac = mac;
        units.push_back(u);
    }
    sort_units(units);
    std::vector<std::string> order;
    for (const auto& u : units) order.push_back(u.mac);
    EXPECT_EQ(order, (std::vector<std::string>{"m4", "m7", "m6", "m8", "m5", "m2", "m1", "m3"}));
}

TEST(NeighboursJson, EmptyRecordHasFiveEmptyLists) {
    EXPECT_EQ(neighbours_json(Neighbours{}), R"({"units":[],"locals":[],"locals6":[],"no_v6":[],"held":[]})");
}

TEST(NeighboursJson, EveryKeyInOrderEscapedAndTheSignedPinLeftOut) {
    Neighbours n;
    FindReply r = reply_of("SN\"1", "02:00", "gw\n\x01<b>");
    r.uptime_secs = 18446744073709551615u;
    r.addresses = {"192.0.2.7/24"};
    r.signed_pin = counting_pin(0);
    r.link_local = fe80_1;
    Unit heard = make_unit(r, from_v6, "", 12);
    heard.key_state = "first";
    heard.binding = trust::Binding::bad;
    heard.adapter6 = "eth0";
    n.units.push_back(heard);
    Unit plain = make_unit(reply_of(""), from_v4, "192.0.2.1", std::nullopt);
    plain.key_state = "first";
    plain.adapter = "eth\xc3\xa9";
    n.units.push_back(plain);
    n.locals = {{"eth0", "192.0.2.1"}};
    n.locals6 = {{"eth0", "fe80::1%12"}};
    n.no_v6 = {"wlan0"};
    n.held = {"eth1"};

    const std::string text = neighbours_json(n);
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
    EXPECT_NE(text.find(R"("hostname":"gw\n\u0001<b>")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("serial":"SN\"1")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("adapter":"eth)"
                        "\xc3\xa9\""),
              std::string::npos)
        << "non-ASCII written as it is";
    EXPECT_NE(text.find(R"("uptime_secs":18446744073709551615,)"), std::string::npos) << text;
    EXPECT_EQ(text.find("signed"), std::string::npos);

    const Json parsed = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"units", "locals", "locals6", "no_v6", "held"}));
    std::vector<std::string> unit_keys;
    for (const auto& [key, value] : parsed["units"][0].items()) unit_keys.push_back(key);
    EXPECT_EQ(unit_keys, (std::vector<std::string>{"hostname", "model",     "version",     "serial",  "mac",
                                                   "iface",    "addresses", "uptime_secs", "pubkey",  "from",
                                                   "heard_on", "key_state", "class",       "adapter", "link_local",
                                                   "zone",     "adapter6",  "tls_pin",     "binding", "dial"}));
    EXPECT_EQ(parsed["units"][0]["zone"], 12);
    EXPECT_EQ(parsed["units"][0]["binding"], "bad");
    EXPECT_EQ(parsed["units"][0]["dial"], "https://[fe80::1%12]:17845");
    EXPECT_EQ(parsed["units"][1]["zone"], nullptr);
    EXPECT_EQ(parsed["units"][1]["uptime_secs"], 0);
    EXPECT_EQ(parsed["units"][1]["binding"], "absent");
    EXPECT_EQ(parsed["units"][1]["tls_pin"], "");
    EXPECT_EQ(parsed["units"][1]["dial"], "");
    EXPECT_EQ(parsed["units"][1]["adapter6"], "");
    EXPECT_EQ(parsed["locals"], Json::parse(R"([["eth0","192.0.2.1"]])"));
    EXPECT_EQ(parsed["locals6"], Json::parse(R"([["eth0","fe80::1%12"]])"));
    EXPECT_EQ(parsed["no_v6"], Json::parse(R"(["wlan0"])"));
    EXPECT_EQ(parsed["held"], Json::parse(R"(["eth1"])"));
}

}  // namespace
}  // namespace pellora::discovery
