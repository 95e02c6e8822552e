// Which addresses a scan asks from, and how the threads' units become the record, by tables of adapter
// listings and thread outcomes.
#include "discovery/scan_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "device_key.hpp"
#include "discovery/units.hpp"

namespace pellora::discovery {
namespace {

// The index defaults to 1 because plan_scan reads it only for IPv6 entries, so an IPv4 case may
// leave it out.
AdapterAddress v4(std::string name, addr::Ipv4Bytes address, std::optional<std::uint32_t> index = 1) {
    return AdapterAddress{std::move(name), address, index};
}
AdapterAddress v6(std::string name, addr::Ipv6Bytes address, std::optional<std::uint32_t> index) {
    return AdapterAddress{std::move(name), address, index};
}
// Gives fe80::last, which passes is_link_local: the first byte is FE and the top two bits of the
// second are 10.
addr::Ipv6Bytes link(std::uint8_t last) {
    return addr::Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}
const addr::Ipv6Bytes loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Its first byte is 0x20, so is_link_local turns it down even though its adapter has an index.
const addr::Ipv6Bytes global6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(PlanScan, EachAddressOnceEachAdapterOnceLoopbackNever) {
    const std::vector<AdapterAddress> listing{
        v4("lo", {127, 0, 0, 1}),
        v4("lo", {127, 9, 9, 9}),
        v6("lo", loopback6, 1),
        v4("eth1", {192, 0, 2, 9}, 3),
        v4("eth0", {192, 0, 2, 10}, 2),
        v4("dup", {192, 0, 2, 9}, 7),
        v4("wan", {10, 200, 0, 1}, 4),
        v6("eth1", link(2), 3),
        v6("eth1", link(3), 3),
        v6("eth0", link(9), 2),
        v6("noindex", link(4), std::nullopt),
        v6("eth0", global6, 2),
        v6("big", link(5), 4000000000u),
    };
    const ScanPlan plan = plan_scan(listing);
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& l : plan.v4) asked.emplace_back(l.name, addr::format_ipv4(l.address));
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"wan", "10.200.0.1"},
                                                                       {"eth1", "192.0.2.9"},
                                                                       {"eth0", "192.0.2.10"}}));
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> asked6;
    for (const auto& l : plan.v6) asked6.emplace_back(l.name, addr::format_ipv6(l.address), l.scope);
    // Sorted by scope, with fe80::2 kept for eth1 because it was listed before fe80::3. The entry
    // without an index is left out, since a link-local address can't be used without its scope.
    // 4000000000 doesn't fit a signed 32-bit integer, so it also checks that scopes stay unsigned.
    EXPECT_EQ(asked6,
              (std::vector<std::tuple<std::string, std::string, std::uint32_t>>{{"eth0", "fe80::9", 2},
                                                                                {"eth1", "fe80::2", 3},
                                                                                {"big", "fe80::5", 4000000000u}}));

    EXPECT_TRUE(plan_scan({v4("lo", {127, 0, 0, 1}), v6("lo", loopback6, 1)}).v4.empty());
    EXPECT_TRUE(plan_scan({}).v6.empty());
}

// Each adapter has a room per family, whatever its networks: two adapters bearing one network number may reach
// two links (fresh routers on two adapters, both at their factory network), and the addresses of one adapter
// reach its one link.
TEST(PlanScan, EachAdapterHasARoomPerFamilyWhateverItsNetworkNumbers) {
    struct Case {
        const char* what;
        std::vector<AdapterAddress> listing;
        // Both room lists follow the plan's order (IPv4 by address, IPv6 by scope), not the order
        // of the listing.
        std::vector<std::pair<std::string, std::size_t>> v4_rooms;  // address, room
        std::vector<std::pair<std::string, std::size_t>> v6_rooms;  // adapter, room
    };
    const Case cases[] = {
        {"two adapters on one network number",
         {v4("a", {192, 168, 88, 2}, 2), v4("b", {192, 168, 88, 3}, 3), v6("a", link(1), 2), v6("b", link(2), 3)},
         {{"192.168.88.2", 0}, {"192.168.88.3", 1}},
         {{"a", 2}, {"b", 3}}},
        {"one adapter with addresses of several networks, another between them",
         {v4("a", {10, 61, 0, 1}, 2), v4("a", {192, 0, 2, 9}, 2), v4("b", {172, 16, 0, 1}, 3),
          v4("a", {10, 61, 0, 2}, 2)},
         {{"10.61.0.1", 0}, {"10.61.0.2", 0}, {"172.16.0.1", 1}, {"192.0.2.9", 0}},
         {}},
        {"link-local networks and adapters without IPv4",
         {v4("e", {169, 254, 7, 1}, 8), v4("f", {169, 254, 9, 1}, 9), v4("f", {169, 254, 9, 2}, 9),
          v6("only6", link(4), 7), v6("f", link(3), 9)},
         {{"169.254.7.1", 0}, {"169.254.9.1", 1}, {"169.254.9.2", 1}},
         {{"only6", 2}, {"f", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScanPlan plan = plan_scan(c.listing);
        std::vector<std::pair<std::string, std::size_t>> rooms;
        for (const auto& l : plan.v4) rooms.emplace_back(addr::format_ipv4(l.address), l.room);
        EXPECT_EQ(rooms, c.v4_rooms);
        rooms.clear();
        for (const auto& l : plan.v6) rooms.emplace_back(l.name, l.room);
        EXPECT_EQ(rooms, c.v6_rooms);
        std::set<std::size_t> distinct;
        for (const auto& l : plan.v4) distinct.insert(l.room);
        for (const auto& l : plan.v6) distinct.insert(l.room);
        // With rooms numbered from 0, as the cases expect, this count means there are no gaps.
        // ScanRooms is built from plan.rooms, so a room number must stay below it.
        EXPECT_EQ(plan.rooms, distinct.size());
    }
}

Unit heard(std::string serial, std::string host, std::string heard_on, std::optional<std::uint32_t> zone,
           Sender sender = Sender{addr::Ipv4Bytes{192, 0, 2, 50}, 5959, 0}) {
    FindReply r;
    r.serial = std::move(serial);
    r.hostname = std::move(host);
    return make_unit(r, sender, std::move(heard_on), zone);
}

// How one thread ended: nothing when a fault escaped it; over IPv6, a held request is an inner nothing.
using V4Outcome = std::optional<std::vector<Unit>>;
using V6Outcome = std::optional<std::optional<std::vector<Unit>>>;

// The scan's end as it comes after its threads: each thread's units merged into its room of the scan, ranked by
// the thread's place in the plan, then the record made of the rooms.
Neighbours finish(ScanPlan plan, std::vector<V4Outcome> v4, std::vector<V6Outcome> v6, const trust::KnownUnits& known) {
    // The tests build their plans by hand, with every room still 0, so the rooms are given here.
    // The plan is a copy, and the caller's stays as it was.
    assign_rooms(plan);
    ScanRooms rooms(plan.rooms);
    // Runs on through both loops and also counts the threads that faulted, so a rank is always the
    // thread's place in the plan: with four IPv4 shares, the first IPv6 thread has rank 4 whatever
    // became of the others.
    std::size_t rank = 0;
    for (std::size_t i = 0; i < v4.size(); ++i, ++rank)
        if (v4[i])
            for (auto& unit : *v4[i]) rooms.merge(std::move(unit), plan.v4.at(i).room, rank);
    std::vector<bool> held(plan.v6.size(), false);
    for (std::size_t i = 0; i < v6.size(); ++i, ++rank) {
        // Only an inner nothing marks the share as held. An outer nothing, a thread that faulted,
        // neither marks it nor merges anything.
        if (v6[i] && !*v6[i]) held.at(i) = true;
        if (v6[i] && *v6[i])
            for (auto& unit : **v6[i]) rooms.merge(std::move(unit), plan.v6.at(i).room, rank);
    }
    return finish_rooms(plan, rooms, held, known);
}

TEST(FinishScan, MergesInThreadOrderJudgesSortsAndNamesAdapters) {
    ScanPlan plan;
    plan.v4 = {{"eth0", {192, 0, 2, 1}},
               {"eth1", {198, 51, 100, 1}},
               {"eth1", {198, 51, 100, 2}},
               {"wlan0", {203, 0, 113, 1}}};
    plan.v6 = {{"eth0", link(1), 2}, {"eth1", link(2), 3}, {"eth9", link(3), 9}};

    const Sender from6{link(77), 5959, 2};
    std::vector<V4Outcome> v4{
        std::vector<Unit>{heard("SN2", "zeta", "192.0.2.1", std::nullopt)},
        std::nullopt,  // a thread that faulted adds nothing
        std::vector<Unit>{heard("SN2", "zeta", "198.51.100.2", std::nullopt),
                          heard("SN3", "alpha", "198.51.100.2", std::nullopt)},
        std::vector<Unit>{},
    };
    std::vector<V6Outcome> v6{
        std::optional<std::vector<Unit>>{
            std::vector<Unit>{heard("SN2", "zeta", "", 2, from6), heard("SN4", "", "", 2, from6)}},
        std::optional<std::vector<Unit>>{std::nullopt},  // held
        std::nullopt,
    };
    // The units made by heard carry no public key, so SN3 differs from "other" while SN2 equals
    // its empty entry. SN4 has no entry at all.
    const trust::KnownUnits known{{"SN3", "other"}, {"SN2", ""}};
    Neighbours n = finish(plan, std::move(v4), std::move(v6), known);

    // SN2 is heard by three threads, of ranks 0, 2 and 4, in three different rooms, and must come
    // out as one unit beside SN3 and SN4.
    ASSERT_EQ(n.units.size(), 3u);
    EXPECT_EQ(n.units[0].serial, "SN4") << "an empty host name sorts first";
    EXPECT_EQ(n.units[0].heard_on, "");
    // An empty heard_on matches no IPv4 address of the plan, so the adapter stays empty and only
    // the zone names one.
    EXPECT_EQ(n.units[0].adapter, "");
    EXPECT_EQ(n.units[0].adapter6, "eth0");
    EXPECT_EQ(n.units[0].key_state, "first");
    EXPECT_EQ(n.units[1].serial, "SN3");
    EXPECT_EQ(n.units[1].key_state, "CHANGED");
    EXPECT_EQ(n.units[1].adapter, "eth1") << "the first listed adapter with that address text";
    EXPECT_EQ(n.units[2].serial, "SN2");
    EXPECT_EQ(n.units[2].key_state, "pinned") << "an empty key matches an empty key text";
    EXPECT_EQ(n.units[2].heard_on, "192.0.2.1") << "the first IPv4 thread is the base";
    EXPECT_EQ(n.units[2].adapter, "eth0");
    // The base is an IPv4 sighting without a zone; the zone is added from the IPv6 sighting of the
    // same serial.
    EXPECT_EQ(n.units[2].zone, 2u);
    EXPECT_EQ(n.units[2].adapter6, "eth0");
    // Without a signed pin the binding is absent whatever the key state, even for SN3, whose key
    // is CHANGED.
    for (const auto& u : n.units) EXPECT_EQ(u.binding, trust::Binding::absent);

    EXPECT_EQ(n.locals, (std::vector<NamedAddress>{{"eth0", "192.0.2.1"},
                                                   {"eth1", "198.51.100.1"},
                                                   {"eth1", "198.51.100.2"},
                                                   {"wlan0", "203.0.113.1"}}));
    EXPECT_EQ(n.locals6,
              (std::vector<NamedAddress>{{"eth0", "fe80::1%2"}, {"eth1", "fe80::2%3"}, {"eth9", "fe80::3%9"}}));
    // Adapters are matched by name between the two families. eth9 isn't listed either, as the list
    // is drawn from the IPv4 shares.
    EXPECT_EQ(n.no_v6, std::vector<std::string>{"wlan0"});
    // The second IPv6 share was held, so its scope 3 leads back to eth1. The faulted thread on
    // eth9 is not reported as held.
    EXPECT_EQ(n.held, std::vector<std::string>{"eth1"});
}

// What the threads kept, the scan keeps, and a flood heard by one thread takes no room from the devices of
// another.
TEST(FinishScan, AFloodedThreadLeavesRoomForTheDevicesOfTheOthers) {
    ScanPlan plan;
    plan.v4 = {{"eth0", {192, 0, 2, 1}}, {"eth1", {198, 51, 100, 1}}};
    std::vector<Unit> flood, others;
    for (std::size_t i = 0; i < 1000; ++i) {
        flood.push_back(heard("F" + std::to_string(i), "flood", "192.0.2.1", std::nullopt));
        Unit other = heard("O" + std::to_string(i), "other", "198.51.100.1", std::nullopt);
        other.from = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250 + 2);
        others.push_back(other);
    }
    others.push_back(heard("F0", "flood", "198.51.100.1", std::nullopt));  // a device both threads heard
    Neighbours n = finish(plan, {flood, others}, {}, {});
    // The flood is cut to what one sender may have, and all 1000 others remain. F0, kept in both
    // rooms, counts once; were it not joined across rooms, the total would be one higher.
    EXPECT_EQ(n.units.size(), scan_bounds.devices_per_sender + 1000);
    EXPECT_EQ(std::count_if(n.units.begin(), n.units.end(), [](const Unit& u) { return u.hostname == "other"; }), 1000);
}

// The threads merge as they hear, in no fixed order: whichever heard a device first, its base is the sighting of
// the thread first in the plan (an IPv4 one before any IPv6 one), and its zone that of the first IPv6 thread, as
// when the threads are merged one after another.
TEST(FinishScan, WhatTheFirstThreadHeardIsShownWhateverCameFirst) {
    ScanPlan plan;
    plan.v4 = {{"eth0", {10, 61, 0, 1}}, {"eth1", {10, 61, 0, 2}}};
    plan.v6 = {{"eth0", link(1), 2}, {"eth1", link(2), 3}};
    assign_rooms(plan);
    // Two adapters with a room for each family: IPv4 has rooms 0 and 1, IPv6 has 2 and 3. No two
    // threads share a room here, so the choice between sightings is made when the rooms are
    // joined.
    ASSERT_EQ(plan.rooms, 4u);
    ScanRooms rooms(plan.rooms);
    // The thread number is also the rank: 0 and 1 are the IPv4 shares, 2 and 3 the IPv6 ones,
    // whose index in plan.v6 is the number less plan.v4.size().
    const auto merge = [&](const FindReply& reply, const Sender& sender, std::size_t thread) {
        const bool v4 = thread < plan.v4.size();
        const std::size_t room = v4 ? plan.v4[thread].room : plan.v6[thread - plan.v4.size()].room;
        const std::optional<std::uint32_t> zone =
            v4 ? std::nullopt : std::optional<std::uint32_t>(plan.v6[thread - plan.v4.size()].scope);
        rooms.merge(make_unit(reply, sender, v4 ? addr::format_ipv4(plan.v4[thread].address) : "", zone), room, thread);
    };
    // The host name differs with each sighting, so the name in the record tells which one became
    // the base.
    FindReply reply;
    reply.serial = "SN1";
    const Sender v4_sender{addr::Ipv4Bytes{10, 61, 0, 9}, 5959, 0};
    // The later threads are heard first, the IPv6 ones before any IPv4 one.
    reply.hostname = "one, heard by the last IPv6 thread";
    merge(reply, Sender{link(77), 5959, 3}, 3);
    reply.hostname = "one, heard by the second IPv4 thread";
    merge(reply, v4_sender, 1);
    reply.hostname = "one, heard by the first IPv6 thread";
    merge(reply, Sender{link(77), 5959, 2}, 2);
    reply.hostname = "one";
    merge(reply, v4_sender, 0);
    // A device heard over IPv6 only: its whole base comes from the first IPv6 thread.
    reply.serial = "SN2";
    reply.hostname = "two";
    merge(reply, Sender{link(78), 5959, 3}, 3);
    reply.hostname = "two, heard by the first IPv6 thread";
    merge(reply, Sender{link(78), 5959, 2}, 2);

    const Neighbours n = finish_rooms(plan, rooms, {false, false}, {});
    ASSERT_EQ(n.units.size(), 2u);
    EXPECT_EQ(n.units[0].hostname, "one");
    EXPECT_EQ(n.units[0].heard_on, "10.61.0.1");
    EXPECT_EQ(n.units[0].adapter, "eth0");
    // Zone 3 was heard first, but the thread of rank 2 comes before that of rank 3, so its zone 2
    // is shown.
    EXPECT_EQ(n.units[0].zone, 2u);
    EXPECT_EQ(n.units[0].adapter6, "eth0");
    EXPECT_EQ(n.units[1].hostname, "two, heard by the first IPv6 thread");
    EXPECT_EQ(n.units[1].zone, 2u);
}

TEST(FinishScan, NoV6NamesNeighbouringRepeatsOnce) {
    ScanPlan plan;
    plan.v4 = {{"a", {192, 0, 2, 1}}, {"a", {192, 0, 2, 2}}, {"b", {192, 0, 2, 3}}, {"a", {192, 0, 2, 4}}};
    // A name is compared only with the last one added: the second a is skipped, but the a after b
    // is listed again. Each empty outcome stands for a thread that faulted, which doesn't alter
    // this list.
    EXPECT_EQ(finish(plan, {{}, {}, {}, {}}, {}, {}).no_v6, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(finish(ScanPlan{}, {}, {}, {}), Neighbours{});
}

TEST(FinishScan, SignedPinsAreJudgedAgainstTheKnownKeys) {
    const auto key = devsim::DeviceKey::generate();
    std::array<std::uint8_t, 32> pin{};
    pin.fill(0xAB);
    const auto value = devsim::sign_pin(key, "SN1", pin);
    FindReply r;
    r.serial = "SN1";
    r.pubkey = key.public_base64();
    // The optional must hold an array before the copy below writes into it.
    r.signed_pin.emplace();
    std::copy(value.begin(), value.end(), r.signed_pin->begin());
    ScanPlan plan;
    plan.v4 = {{"eth0", {192, 0, 2, 1}}};

    struct Case {
        trust::KnownUnits known;
        const char* state;
        trust::Binding binding;
    };
    // The signature is good in every case, so the known keys alone decide the outcome. Where a
    // serial has several lines the first one counts: "other" before the right key gives CHANGED,
    // and the right key before "other" gives pinned. The line for SN0 has no effect on SN1.
    for (const Case& c : {Case{{}, "first", trust::Binding::first},
                          Case{{{"SN1", key.public_base64()}}, "pinned", trust::Binding::verified},
                          Case{{{"SN1", "other"}}, "CHANGED", trust::Binding::changed},
                          Case{{{"SN1", "other"}, {"SN1", key.public_base64()}}, "CHANGED", trust::Binding::changed},
                          Case{{{"SN0", "other"}, {"SN1", key.public_base64()}, {"SN1", "other"}},
                               "pinned",
                               trust::Binding::verified}}) {
        // Built anew for each case, because finish moves the units out of it.
        std::vector<V4Outcome> v4{
            std::vector<Unit>{make_unit(r, Sender{addr::Ipv4Bytes{192, 0, 2, 9}, 5959, 0}, "192.0.2.1", std::nullopt)}};
        Neighbours n = finish(plan, std::move(v4), {}, c.known);
        ASSERT_EQ(n.units.size(), 1u);
        EXPECT_EQ(n.units[0].key_state, c.state);
        EXPECT_EQ(n.units[0].binding, c.binding);
    }
}

}  // namespace
}  // namespace pellora::discovery
