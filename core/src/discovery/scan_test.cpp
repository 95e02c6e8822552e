// Whole neighbour scans in a private network: simulated devices in namespaces of their own behind veth pairs,
// heard over IPv4 broadcast and IPv6 link-local multicast, merged, judged against known_units and named.
#include "discovery/scan.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "addr/ip_text.hpp"
#include "discovery/adapter_scan.hpp"
#include "discovery/adapters.hpp"
#include "discovery/scan_plan.hpp"
#include "discovery/units.hpp"
#include "os/fd.hpp"
#include "responder.hpp"
#include "testkit/load.hpp"
#include "testkit/memory.hpp"
#include "testkit/network.hpp"
#include "testkit/testkit.hpp"

namespace pellora::discovery {
namespace {

using namespace std::chrono_literals;

const std::vector<std::uint8_t> https_key{0x30, 0x59, 1, 2, 3};

struct Device {
    std::unique_ptr<testkit::LinkedHost> host;
    std::unique_ptr<devsim::Responder> responder;
};

// A device behind its own veth pair; `here` is the adapter name on this side.
Device device_on(const std::string& here, devsim::ResponderOptions options) {
    Device d;
    d.host = std::make_unique<testkit::LinkedHost>(here, "d-" + here);
    d.responder = std::make_unique<devsim::Responder>(std::move(options), [] { return https_key; });
    d.host->inside([&] {
        auto failed = d.responder->start();
        if (failed) throw std::runtime_error(*failed);
    });
    return d;
}

// IPv4 addresses on both ends of a device's link: `net`.1 here and `net`.2 on the device's side.
void number_link(const Device& d, const std::string& here, const std::string& net) {
    testkit::sh("ip addr add " + net + ".1/24 dev " + here);
    d.host->sh("ip addr add " + net + ".2/24 dev d-" + here);
}

// A bridge on this side holding 169.254.50.1/16: one link for several hosts behind veth pairs.
void make_bridge(const std::string& name) {
    testkit::sh("ip link add " + name + " type bridge mcast_snooping 0 && ip link set " + name +
                " up && ip addr add 169.254.50.1/16 dev " + name);
}

// Puts adapters of this side into the bridge, without IPv6 of their own: the bridge asks for them.
void join_bridge(const std::string& bridge, std::initializer_list<std::string> adapters) {
    for (const auto& here : adapters) {
        testkit::sh("echo 1 > /proc/sys/net/ipv6/conf/" + here + "/disable_ipv6");
        testkit::sh("ip link set " + here + " master " + bridge);
    }
}

// A flooding host keeps on for far longer than a scan listens, and a whole scan must end well inside it: a scan
// that waited for the flood to stop takes all of it, while one that stops at its window takes that and its own
// sorting, which no loaded machine stretches to anything near half the flood. A wide margin, not a set clock.
constexpr std::chrono::milliseconds long_flood = 40s;
constexpr std::chrono::milliseconds scan_bound = long_flood / 2;

// An adapter's hardware address, "02:4b:…", as this namespace's system gives it.
std::string hardware_address_of(const std::string& interface) {
    const os::Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    if (!socket || ::ioctl(socket.get(), SIOCGIFHWADDR, &request) != 0)
        throw std::runtime_error("no hardware address of " + interface);
    const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

std::string link_local_of(const std::string& interface) {
    testkit::wait_for_link_local(interface);
    std::ifstream table("/proc/thread-self/net/if_inet6");
    std::string address, index, prefix, scope, flags, name;
    while (table >> address >> index >> prefix >> scope >> flags >> name) {
        if (name != interface || address.rfind("fe80", 0) != 0) continue;
        addr::Ipv6Bytes bytes;
        for (std::size_t i = 0; i < 16; ++i)
            bytes[i] = static_cast<std::uint8_t>(std::stoul(address.substr(2 * i, 2), nullptr, 16));
        return addr::format_ipv6(bytes);
    }
    return "";
}

// Numbers the addresses of many hosts behind one interface: the n-th of a range of IPv4 addresses from
// 169.254.`from`.2, and of link-local addresses fe80::`group`:1 onwards.
std::string host_v4(std::size_t from, std::size_t n) {
    return "169.254." + std::to_string(from + n / 250) + "." + std::to_string(n % 250 + 2);
}
std::string host_v6(std::size_t group, std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "fe80::%zx:%zu", group, n + 1);
    return text;
}

class Scan : public ::testing::Test {
public:
    void SetUp() override { testkit::enter_private_network(); }
    // A scan that must hear every device listens four times the program's window: what it lists must not hang
    // on how fast a busy machine parses a crowd's replies before the deadline (under the sanitizers, a thousand
    // replies took most of the program's window). Whether that window is enough for a crowd is the crowd
    // benchmark's measure.
    Neighbours scan(int receive_buffer = asked_receive_buffer, ScanBounds bounds = scan_bounds) {
        return scan_neighbours(dir / "known_units", receive_buffer, 4 * listening_window, bounds);
    }
    // Runs `ip` commands, one a line, inside the device's namespace at once.
    void ip_batch(const Device& d, const std::string& commands) {
        testkit::write_file(dir / "ip-batch", commands);
        d.host->sh("ip -batch " + (dir / "ip-batch").string());
    }
    testkit::TempDir dir;
};

TEST_F(Scan, OnlyLoopbackAsksNothingAndReturnsAtOnce) {
    // A scan that listens at all waits its whole window, here a minute; one that asks nothing makes a few system
    // calls, which no loaded machine stretches to half of that. A wide margin, not a set clock.
    constexpr std::chrono::seconds window{60};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(scan_neighbours(dir / "known_units", asked_receive_buffer, window), Neighbours{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, window / 2);
}

TEST_F(Scan, DevicesHeardOverBothFamiliesMergedJudgedAndNamed) {
    // Link a: two local IPv4 addresses and a link-local one; its device answers both ways, properly signed.
    devsim::ResponderOptions a;
    a.said.hostname = "alpha";
    a.said.serial = "SNA";
    Device alpha = device_on("pa", a);
    testkit::sh("ip addr add 169.254.1.3/24 dev pa");
    number_link(alpha, "pa", "169.254.1");

    // Link b: IPv6 only on both sides; its device signs the older form and writes its MAC in lower case.
    devsim::ResponderOptions b;
    b.ipv4 = false;
    b.said.hostname = "bravo";
    b.said.serial = "SNB";
    b.said.mac = "02:4b:56:00:00:0b";
    b.said.form = devsim::SignedForm::without_zero_byte;
    Device bravo = device_on("pb", b);

    // Link c: IPv4 only here; its device answers with a datagram longer than any reply may be.
    devsim::ResponderOptions c;
    c.said.hostname = "charlie";
    c.said.serial = "SNC";
    c.said.padding = 1600;
    Device charlie = device_on("pc", c);
    testkit::sh("echo 1 > /proc/sys/net/ipv6/conf/pc/disable_ipv6");
    number_link(charlie, "pc", "169.254.3");

    const std::string pa6 = link_local_of("pa");
    const std::string pb6 = link_local_of("pb");
    std::string da6, db6;
    alpha.host->inside([&] { da6 = link_local_of("d-pa"); });
    bravo.host->inside([&] { db6 = link_local_of("d-pb"); });
    const unsigned pa = if_nametoindex("pa"), pb = if_nametoindex("pb");

    testkit::write_file(dir / "known_units", "SNA " + alpha.responder->device_key() + "\nSNB someoldkey\n");
    Neighbours n = scan();

    EXPECT_EQ(charlie.responder->requests(), 1u) << "charlie was asked but its answer dropped";
    EXPECT_EQ(alpha.responder->requests(), 3u) << "from two IPv4 addresses and one link";
    ASSERT_EQ(n.units.size(), 2u);
    const Unit& ua = n.units[0];
    EXPECT_EQ(ua.hostname, "alpha");
    EXPECT_EQ(ua.from, "169.254.1.2");
    EXPECT_EQ(ua.heard_on, "169.254.1.1") << "the lower local address is asked first";
    EXPECT_EQ(ua.adapter, "pa");
    EXPECT_EQ(ua.addresses, std::vector<std::string>{"169.254.1.2/24"});
    EXPECT_EQ(ua.zone, pa);
    EXPECT_EQ(ua.adapter6, "pa");
    EXPECT_EQ(ua.link_local, da6);
    EXPECT_EQ(ua.dial, "https://[" + da6 + "%" + std::to_string(pa) + "]:17845");
    EXPECT_EQ(ua.pubkey, alpha.responder->device_key());
    EXPECT_EQ(ua.key_state, "pinned");
    EXPECT_EQ(ua.binding, trust::Binding::verified);
    EXPECT_EQ(ua.tls_pin, alpha.responder->pin_fingerprint());
    ASSERT_TRUE(ua.signed_pin);

    const Unit& ub = n.units[1];
    EXPECT_EQ(ub.hostname, "bravo");
    EXPECT_EQ(ub.from, db6) << "no zone in from";
    EXPECT_EQ(ub.heard_on, "");
    EXPECT_EQ(ub.adapter, "");
    EXPECT_EQ(ub.zone, pb);
    EXPECT_EQ(ub.adapter6, "pb");
    EXPECT_EQ(ub.mac, "02:4b:56:00:00:0b");
    EXPECT_EQ(ub.key_state, "CHANGED");
    EXPECT_EQ(ub.binding, trust::Binding::bad) << "the signature without the zero byte does not verify";

    EXPECT_EQ(n.locals,
              (std::vector<NamedAddress>{{"pa", "169.254.1.1"}, {"pa", "169.254.1.3"}, {"pc", "169.254.3.1"}}));
    EXPECT_EQ(n.locals6, (std::vector<NamedAddress>{{"pa", pa6 + "%" + std::to_string(pa)},
                                                    {"pb", pb6 + "%" + std::to_string(pb)}}));
    EXPECT_EQ(n.no_v6, std::vector<std::string>{"pc"});
    EXPECT_EQ(n.held, std::vector<std::string>{});
}

TEST_F(Scan, FiveScansAtOnceSendFourRequestsPerLinkAndNameTheHeldOne) {
    devsim::ResponderOptions only6;
    only6.ipv4 = false;
    Device device = device_on("pa", only6);
    link_local_of("pa");

    std::vector<std::future<Neighbours>> scans;
    for (int i = 0; i < 5; ++i) scans.push_back(std::async(std::launch::async, [&] { return scan(); }));
    int held = 0, heard = 0;
    for (auto& scan : scans) {
        Neighbours n = scan.get();
        if (n.held == std::vector<std::string>{"pa"}) {
            ++held;
            EXPECT_TRUE(n.units.empty());
        } else {
            EXPECT_TRUE(n.held.empty());
            heard += static_cast<int>(n.units.size());
        }
    }
    EXPECT_EQ(held, 1);
    EXPECT_EQ(heard, 4);
    EXPECT_EQ(device.responder->requests(), 4u);
}

// This namespace's count of one IP, ICMP or UDP statistic (/proc/net/snmp), such as {"Udp:", "NoPorts"}.
std::uint64_t snmp(const std::string& group, const std::string& name) {
    std::ifstream table("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(table, names) && std::getline(table, values)) {
        if (names.rfind(group, 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name) return std::stoull(value);
    }
    throw std::runtime_error("no " + group + name);
}

// A request the system drops (here an adapter whose queue holds nothing; under a flood, a machine whose neighbour
// table is full) is sent again, where it was once taken for sent.
TEST_F(Scan, ARequestTheSystemDropsIsSentAgain) {
    Device device = device_on("pq", {});
    testkit::sh("echo 1 > /proc/sys/net/ipv6/conf/pq/disable_ipv6");
    number_link(device, "pq", "169.254.8");
    testkit::sh("tc qdisc add dev pq root pfifo limit 0");

    Ipv4Job job;
    job.local = {169, 254, 8, 1};
    std::size_t heard = 0;
    scan_ipv4(job, [&](Unit) { ++heard; });
    EXPECT_EQ(heard, 0u);

    testkit::sh("tc -s qdisc show dev pq > " + (dir / "qdisc").string());
    const std::string shown = testkit::read_file(dir / "qdisc");
    const auto at = shown.find("dropped ");
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_GE(std::stoul(shown.substr(at + 8)), 2u) << shown;
    EXPECT_EQ(device.responder->requests(), 0u);
}

// A host still answering after the window, however long after, finds the scan's port held: the system drops its
// datagrams quietly rather than answering each with an ICMP "port unreachable", which would take an entry of the
// machine's neighbour table for every sender a flood has. A flood on a busy PC may be many seconds behind: here it
// goes on for fourteen seconds past the window, and another scan of the same address comes between.
TEST_F(Scan, RepliesAfterTheWindowAreDroppedQuietly) {
    devsim::ResponderOptions hostile;
    hostile.said.flood = listening_window + 14s;
    hostile.ipv6 = false;
    Device flooder = device_on("pg", hostile);
    number_link(flooder, "pg", "169.254.9");

    Ipv4Job job;
    job.local = {169, 254, 9, 1};
    const auto started = std::chrono::steady_clock::now();
    for (const auto at : {0s, 11s}) {
        std::this_thread::sleep_until(started + at);
        std::size_t heard = 0;
        scan_ipv4(job, [&](Unit) { ++heard; });
        EXPECT_GT(heard, 0u);
    }
    const auto sent = flooder.responder->flooded();
    // The first flood's end, with a margin.
    std::this_thread::sleep_until(started + hostile.said.flood + 500ms);
    EXPECT_GT(flooder.responder->flooded(), sent) << "the flood went on after the windows";
    EXPECT_EQ(snmp("Udp:", "NoPorts"), 0u);
    EXPECT_EQ(snmp("Icmp:", "OutDestUnreachs"), 0u);
}

TEST_F(Scan, AFloodOfNewDevicesEndsAtTheDeadlineInBoundedMemoryAndHidesNoOtherLink) {
    // A host answering each request, over both families, with full datagrams each naming a new device for longer
    // than the scan listens; and a device on another link.
    devsim::ResponderOptions hostile;
    hostile.said.flood = long_flood;
    Device flooder = device_on("pf", hostile);
    number_link(flooder, "pf", "169.254.5");
    devsim::ResponderOptions real;
    real.said.hostname = "real";
    real.said.serial = "SNR";
    Device device = device_on("pr", real);
    number_link(device, "pr", "169.254.6");
    link_local_of("pf");
    link_local_of("pr");

    const testkit::PeakGrowth growth;
    const auto started = std::chrono::steady_clock::now();
    const Neighbours n = scan();
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string answer = neighbours_json(n);

    EXPECT_GT(flooder.responder->flooded(), 1000u) << "the flood came";
    EXPECT_LT(took, scan_bound);
    if (testkit::memory_tells) { EXPECT_LT(growth.bytes(), 48u << 20) << "MiB: " << (growth.bytes() >> 20); }
    const auto flooded =
        std::count_if(n.units.begin(), n.units.end(), [](const Unit& u) { return u.serial.starts_with("FLOOD"); });
    EXPECT_GT(flooded, 0);
    EXPECT_LE(static_cast<std::size_t>(flooded), 2 * scan_bounds.devices_per_sender)
        << "one sender address on one request per family";
    const auto heard = std::find_if(n.units.begin(), n.units.end(), [](const Unit& u) { return u.serial == "SNR"; });
    ASSERT_NE(heard, n.units.end()) << "the device on the other link is heard";
    EXPECT_EQ(heard->heard_on, "169.254.6.1");
    EXPECT_TRUE(heard->zone);
    EXPECT_LT(answer.size(), 4u << 20) << "bytes in the answer to the page";
}

// A link crowded with honest devices answering over both families, each from its own addresses, and on the
// same link (a bridge) a host that answers first with many tiny replies or floods: every honest device is
// listed, heard both ways, and the answer counts them all.
TEST_F(Scan, EveryHonestDeviceOfACrowdedLinkIsListedWhateverAnotherHostSends) {
    struct Case {
        const char* name;
        std::size_t honest;
        std::size_t burst;
        std::chrono::milliseconds flood;
        int receive_buffer = asked_receive_buffer;
    };
    const Case cases[] = {
        {"300 honest devices answering within 50 ms", 300, 0, 0ms},
        {"20 honest devices and a host answering first with 256 tiny replies", 20, 256, 0ms},
        {"20 honest devices and a host flooding", 20, 0, long_flood},
        {"1,000 honest devices answering within 50 ms, read through a stock kernel's receive buffer", 1000, 0, 0ms,
         stock_receive_buffer},
    };
    make_bridge("brc");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string crowd_here = "pc" + std::to_string(round), hostile_here = "ph" + std::to_string(round);
        ++round;

        devsim::ResponderOptions hostile_options;
        hostile_options.said.burst = c.burst;
        hostile_options.said.flood = c.flood;
        if (c.burst == 0 && c.flood == 0ms) hostile_options.said.serial = "QUIET";
        Device hostile = device_on(hostile_here, hostile_options);
        hostile.host->sh("ip addr add 169.254.70.2/16 dev d-" + hostile_here);

        devsim::ResponderOptions crowd_options;
        crowd_options.said.serial = "KVCROWD";
        crowd_options.said.crowd = c.honest;
        crowd_options.said.crowd_spread = 50ms;
        Device crowd = device_on(crowd_here, crowd_options);
        std::string commands;
        for (std::size_t n = 0; n < c.honest; ++n) {
            commands += "addr add " + host_v4(60, n) + "/16 dev d-" + crowd_here + "\n";
            commands += "addr add " + host_v6(0xc, n) + "/64 dev d-" + crowd_here + " nodad\n";
        }
        ip_batch(crowd, commands);
        crowd.host->inside([&] { crowd.responder->ready_crowd("d-" + crowd_here); });
        join_bridge("brc", {crowd_here, hostile_here});
        link_local_of("brc");

        const auto started = std::chrono::steady_clock::now();
        const Neighbours n = scan(c.receive_buffer);
        EXPECT_LT(std::chrono::steady_clock::now() - started, scan_bound);

        std::set<std::string> listed;
        for (const Unit& u : n.units) {
            if (!u.serial.starts_with("KVCROWD-")) continue;
            listed.insert(u.serial);
            EXPECT_FALSE(u.heard_on.empty()) << u.serial << " heard over IPv4";
            EXPECT_TRUE(u.zone) << u.serial << " heard over IPv6";
        }
        for (std::size_t i = 0; i < c.honest; ++i)
            EXPECT_TRUE(listed.count("KVCROWD-" + std::to_string(i))) << "KVCROWD-" << i << " is listed";
        EXPECT_EQ(listed.size(), c.honest);
        const auto others = n.units.size() - listed.size();
        EXPECT_LE(others, 2 * scan_bounds.devices_per_sender) << "the other host's own share";
        if (c.burst > 0 || c.flood > 0ms) { EXPECT_GT(hostile.responder->flooded(), c.burst) << "the other host sent"; }

        crowd.responder->stop();
        hostile.responder->stop();
    }
}

// Devices that answer from an address they share with others, as fresh routers do from their factory address
// until they are set up: every one is listed, heard in every family it answered on.
TEST_F(Scan, EveryDeviceOfAnAddressSharedByManyIsListed) {
    struct Case {
        const char* name;
        std::size_t devices;
        std::size_t v4;  // the IPv4 addresses they answer from
        std::size_t v6;  // the link-local addresses they answer from
        bool ipv6_here;  // whether this side of the link has IPv6
    };
    const Case cases[] = {
        {"12 devices at one IPv4 address, each with a link-local address of its own", 12, 1, 12, true},
        {"the same on an adapter without IPv6", 12, 1, 12, false},
        {"64 devices at one address of each family", 64, 1, 1, true},
        {"six devices behind each of four addresses", 24, 4, 4, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string here = "ps" + std::to_string(round++);
        devsim::ResponderOptions options;
        options.said.serial = "KVSHARED";
        options.said.crowd = c.devices;
        Device bench = device_on(here, options);
        testkit::sh("ip addr add 169.254.80.1/16 dev " + here);
        if (!c.ipv6_here) testkit::sh("echo 1 > /proc/sys/net/ipv6/conf/" + here + "/disable_ipv6");
        std::string commands = "addr flush dev d-" + here + " scope link\n";
        for (std::size_t n = 0; n < c.v4; ++n) commands += "addr add " + host_v4(81, n) + "/16 dev d-" + here + "\n";
        for (std::size_t n = 0; n < c.v6; ++n)
            commands += "addr add " + host_v6(5, n) + "/64 dev d-" + here + " nodad\n";
        ip_batch(bench, commands);
        bench.host->inside([&] { bench.responder->ready_crowd("d-" + here); });
        if (c.ipv6_here) link_local_of(here);

        const Neighbours n = scan();
        std::set<std::string> listed;
        for (const Unit& u : n.units) {
            listed.insert(u.serial);
            EXPECT_FALSE(u.heard_on.empty()) << u.serial << " heard over IPv4";
            EXPECT_EQ(u.zone.has_value(), c.ipv6_here) << u.serial << " heard over IPv6";
        }
        for (std::size_t i = 0; i < c.devices; ++i)
            EXPECT_TRUE(listed.count("KVSHARED-" + std::to_string(i))) << "KVSHARED-" << i << " is listed";
        EXPECT_EQ(listed.size(), c.devices);
    }
}

// A host answering each request from many addresses of its own on link A, where devices answer late over IPv6
// only, and a device on link B: the flood keeps no more than its own senders' part of its link and family, so
// every other device is listed, in bounded memory and time.
TEST_F(Scan, AFloodFromManyAddressesHidesNoDeviceOfAnotherLinkFamilyOrSender) {
    struct Case {
        const char* name;
        bool ipv4;  // the host's many addresses are IPv4 ones (it answers IPv6 from one); else link-local ones
        std::size_t addresses;
        std::size_t replies;  // to each request
        bool full;            // full 1500-byte replies, else tiny ones
    };
    const Case cases[] = {
        {"4,096 tiny replies from 1,024 IPv4 addresses", true, 1024, 4096, false},
        {"800 full replies from 200 IPv4 addresses", true, 200, 800, true},
        {"4,096 tiny replies from 1,024 link-local addresses", false, 1024, 4096, false},
    };
    constexpr std::size_t late = 300;
    devsim::ResponderOptions real;
    real.said.hostname = "real";
    real.said.serial = "SNB";
    Device other = device_on("pb", real);
    number_link(other, "pb", "169.254.6");
    link_local_of("pb");
    make_bridge("bra");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string flood_here = "pf" + std::to_string(round), late_here = "pl" + std::to_string(round);
        ++round;

        devsim::ResponderOptions hostile_options;
        hostile_options.ipv4 = c.ipv4;
        hostile_options.said.burst = c.replies;
        hostile_options.said.burst_full = c.full;
        hostile_options.said.burst_from_every_address = true;
        Device hostile = device_on(flood_here, hostile_options);
        std::string commands;
        for (std::size_t n = 0; n < c.addresses; ++n)
            commands += c.ipv4 ? "addr add " + host_v4(70, n) + "/16 dev d-" + flood_here + "\n"
                               : "addr add " + host_v6(0xf, n) + "/64 dev d-" + flood_here + " nodad\n";
        ip_batch(hostile, commands);

        devsim::ResponderOptions late_options;
        late_options.ipv4 = false;
        late_options.said.serial = "KVLATE";
        late_options.said.crowd = late;
        late_options.said.crowd_delay = 300ms;
        late_options.said.crowd_spread = 50ms;
        Device crowd = device_on(late_here, late_options);
        commands.clear();
        for (std::size_t n = 0; n < late; ++n)
            commands += "addr add " + host_v6(0xc, n) + "/64 dev d-" + late_here + " nodad\n";
        ip_batch(crowd, commands);
        crowd.host->inside([&] { crowd.responder->ready_crowd("d-" + late_here); });
        join_bridge("bra", {flood_here, late_here});
        link_local_of("bra");

        const testkit::PeakGrowth growth;
        const auto started = std::chrono::steady_clock::now();
        const Neighbours n = scan();
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string answer = neighbours_json(n);

        EXPECT_GE(hostile.responder->flooded(), c.replies) << "the flood came";
        EXPECT_LT(took, scan_bound);
        if (testkit::memory_tells) { EXPECT_LT(growth.bytes(), 48u << 20) << "MiB: " << (growth.bytes() >> 20); }
        EXPECT_LT(answer.size(), scan_bounds.bytes + 4096) << "bytes in the answer to the page";
        const auto heard =
            std::find_if(n.units.begin(), n.units.end(), [](const Unit& u) { return u.serial == "SNB"; });
        ASSERT_NE(heard, n.units.end()) << "the device on the other link is listed";
        EXPECT_EQ(heard->heard_on, "169.254.6.1");
        EXPECT_TRUE(heard->zone);
        std::set<std::string> listed;
        for (const Unit& u : n.units) {
            if (!u.serial.starts_with("KVLATE-")) continue;
            listed.insert(u.serial);
            EXPECT_TRUE(u.zone) << u.serial << " heard over IPv6";
        }
        for (std::size_t i = 0; i < late; ++i)
            EXPECT_TRUE(listed.count("KVLATE-" + std::to_string(i))) << "KVLATE-" << i << " is listed";
        EXPECT_EQ(listed.size(), late);

        crowd.responder->stop();
        hostile.responder->stop();
    }
}
// Link B's honest devices, answering over both families from addresses of their own, beside link A, which a host
// floods (or not) from many addresses of each family, reached through one adapter or many and through one
// address or several on each, on a network number of its own or on link B's, and beside many more adapters that
// reach nothing (a container host's): every room is an adapter and a family, and the rooms share one total, so
// every device of link B is listed whatever the rooms and the network numbers, and the flood keeps no more than
// what link B leaves of the total.
//
// Each row is scanned once, with the program's own window, while busy loops (two per processor) take the PC and
// a process keeps adding and removing adapters, as on a container host: a room that waits on another, a share
// that starts listening late, or a share left without its socket shows as honest devices missing from that one
// scan. How long the scan took is written out beside the row, for reading; it is the benchmarks' to judge.
enum class Flood { none, tiny, full, signed_fakes };
enum class Extra { none, dual, link_local_only };
struct HonestCase {
    const char* name;
    std::size_t honest;
    const char* b_network;  // the first two octets of link B's network (/16); link A is on 10.50
    Flood flood;
    std::size_t adapters;   // here, on link A
    std::size_t addresses;  // IPv4 addresses of each adapter here
    std::size_t extra;      // adapters reaching nothing
    Extra kind;
    // Link B's addresses of each family that its devices answer from (a bench of fresh routers at their one
    // factory address), or 0: each device from addresses of its own.
    std::size_t honest_senders = 0;
    // The rooms' total, made small enough for the flood to fill it many times over, or 0: the scan's own.
    std::size_t total = 0;
    // The soft limit of open files while the scan runs (a desktop session's usual one), or 0: as it is.
    rlim_t open_files = 0;
};

void list_every_honest_device(Scan& scan, std::initializer_list<HonestCase> cases) {
    auto& dir = scan.dir;
    const auto ip_batch = [&](const Device& d, const std::string& commands) { scan.ip_batch(d, commands); };
    int round = 0;
    for (const HonestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = std::to_string(round++);
        const std::string b = c.b_network;
        ScanBounds bounds = scan_bounds;
        if (c.total != 0) {
            bounds.bytes = bounds.bytes / bounds.devices * c.total;
            bounds.devices = c.total;
        }

        // Link B: this side at .0.3, its devices from addresses of their own on the same network.
        devsim::ResponderOptions crowd_options;
        crowd_options.said.serial = "KVCROWD";
        crowd_options.said.crowd = c.honest;
        crowd_options.said.crowd_spread = 50ms;
        Device crowd = device_on("pb" + r, crowd_options);
        testkit::sh("ip addr add " + b + ".0.3/16 dev pb" + r);
        constexpr std::size_t senders = 1024, burst = 4096;
        // Answering from fewer addresses, the devices must not answer from the link's own link-local address too.
        std::string commands = c.honest_senders == 0 ? "" : "addr flush dev d-pb" + r + " scope link\n";
        for (std::size_t n = 0; n < (c.honest_senders == 0 ? c.honest : c.honest_senders); ++n) {
            commands += "addr add " + b + "." + std::to_string(60 + n / 250) + "." + std::to_string(n % 250 + 2) +
                        "/16 dev d-pb" + r + "\n";
            commands += "addr add " + host_v6(0xc, n) + "/64 dev d-pb" + r + " nodad\n";
        }
        // The crowd's host knows this side's hardware address for good: the machine's neighbour table is shared by
        // every network namespace, and the flood's senders on link A fill it, which would leave the crowd's replies
        // waiting for an entry the system refuses to make (a rig's limit, not the scan's).
        const std::string mac = hardware_address_of("pb" + r);
        commands += "neigh replace " + b + ".0.3 lladdr " + mac + " dev d-pb" + r + " nud permanent\n";
        commands +=
            "neigh replace " + link_local_of("pb" + r) + " lladdr " + mac + " dev d-pb" + r + " nud permanent\n";
        ip_batch(crowd, commands);
        crowd.host->inside([&] { crowd.responder->ready_crowd("d-pb" + r); });

        // Link A: a bridge in its host's namespace joins every adapter of this side to it.
        const std::string a = "fa" + r + "x";
        devsim::ResponderOptions hostile_options;
        hostile_options.said.serial = "QUIET";
        if (c.flood != Flood::none) {
            hostile_options.said.burst = burst;
            hostile_options.said.burst_full = c.flood == Flood::full;
            hostile_options.said.burst_from_every_address = true;
            // Two requests' worth of fakes, each signed apart: a device key and a signature for each to check.
            if (c.flood == Flood::signed_fakes) hostile_options.said.burst_signed = 2 * burst;
        }
        Device hostile = device_on(a + "0", hostile_options);
        testkit::bridge_adapters(*hostile.host, a, c.adapters, c.addresses);
        commands.clear();
        if (c.flood != Flood::none)
            for (std::size_t n = 0; n < senders; ++n) {
                commands += "addr add 10.50." + std::to_string(1 + n / 250) + "." + std::to_string(n % 250 + 2) +
                            "/16 dev br0\n";
                commands += "addr add " + host_v6(0xf, n) + "/64 dev br0 nodad\n";
            }
        else
            commands += "addr add 10.50.1.2/16 dev br0\n";
        ip_batch(hostile, commands);

        // Adapters that reach nothing but each other, in pairs, as a container host's veth adapters do.
        commands.clear();
        for (std::size_t n = 0; n < c.extra; n += 2)
            commands += "link add x" + r + "-" + std::to_string(n) + " type veth peer name x" + r + "-" +
                        std::to_string(n + 1) + "\n";
        for (std::size_t n = 0; n < c.extra; ++n) {
            const std::string name = "x" + r + "-" + std::to_string(n);
            if (c.kind == Extra::dual)
                commands += "addr add 10." + std::to_string(100 + n / 250) + "." + std::to_string(n % 250) +
                            ".1/24 dev " + name + "\n";
            commands += "link set " + name + " up\n";
        }
        if (!commands.empty()) {
            testkit::write_file(dir / "ip-batch", commands);
            testkit::sh("ip -batch " + (dir / "ip-batch").string());
        }
        for (std::size_t k = 0; k < c.adapters; ++k) link_local_of(a + std::to_string(k));
        link_local_of("pb" + r);
        for (std::size_t n = 0; n < c.extra; ++n) link_local_of("x" + r + "-" + std::to_string(n));
        const ScanPlan plan = plan_scan(list_adapter_addresses());
        EXPECT_EQ(plan.rooms, 2 * (c.adapters + 1) + (c.kind == Extra::dual ? 2 : 1) * c.extra)
            << "an IPv4 and an IPv6 room for each adapter";

        Neighbours n;
        std::chrono::duration<double> took{};
        std::size_t busy_loops = 0;
        std::uint64_t churned = 0;
        const testkit::PeakGrowth growth;
        {
            // The PC busy with other programs only while the scan runs: making the links costs enough already.
            // Under a sanitizer the scan listens four windows beside the suite alone, its touches checked.
            const testkit::BusyLoops busy(testkit::sanitized ? 0 : 2);
            const testkit::AdapterChurn churn("ch");
            EXPECT_TRUE(testkit::eventually([&] { return churn.added() > 0; })) << "adapters come and go";
            const testkit::SoftFileLimit limit(c.open_files);
            const auto window = testkit::sanitized ? 4 * listening_window : listening_window;
            const auto started = std::chrono::steady_clock::now();
            n = scan_neighbours(dir / "known_units", stock_receive_buffer, window, bounds);
            took = std::chrono::steady_clock::now() - started;
            busy_loops = busy.count();
            churned = churn.added();
        }
        const std::string answer = neighbours_json(n);
        std::cout << "[ scanned  ] " << c.name << ": " << took.count() << " s beside " << busy_loops
                  << " busy loops, while " << churned << " adapters were added\n";
        if (!testkit::sanitized) { EXPECT_GE(busy_loops, 2u) << "the PC was busy"; }

        // The host may still be answering the scan's later requests, one burst after another: waited for.
        if (c.flood != Flood::none) {
            EXPECT_TRUE(testkit::eventually([&] { return hostile.responder->flooded() >= burst; }))
                << "the flood came: " << hostile.responder->flooded();
        }
        std::set<std::string> listed;
        for (const Unit& u : n.units) {
            if (!u.serial.starts_with("KVCROWD-")) continue;
            listed.insert(u.serial);
            EXPECT_EQ(u.heard_on, b + ".0.3") << u.serial << " heard over IPv4 on link B";
            EXPECT_EQ(u.adapter, "pb" + r) << u.serial;
            EXPECT_EQ(u.adapter6, "pb" + r) << u.serial << " heard over IPv6 on link B";
        }
        for (std::size_t i = 0; i < c.honest; ++i)
            EXPECT_TRUE(listed.count("KVCROWD-" + std::to_string(i))) << "KVCROWD-" << i << " is listed";
        EXPECT_EQ(listed.size(), c.honest);
        // Every share listened, within the limit of open files too: none is named as unable to.
        EXPECT_TRUE(n.unheard.empty()) << n.unheard.size() << " shares could not listen";
        EXPECT_LE(n.units.size(), bounds.devices);
        if (c.flood == Flood::tiny || c.flood == Flood::full) {
            // More than two senders' worth where the hosts flood at full speed; under a sanitizer, whose hosts send
            // as fast as it lets them, some.
            EXPECT_GT(n.units.size() - listed.size(), testkit::sanitized ? 0 : 2 * scan_bounds.devices_per_sender)
                << "the flood was heard";
        }
        if (c.flood == Flood::signed_fakes) {
            // Every fake kept was judged by its signature, which names another serial. How many a busy PC checks
            // within the window is its speed's to say; that none is taken for a device's own is not.
            std::size_t fakes = 0;
            for (const Unit& u : n.units) {
                if (!u.serial.starts_with("SIGNED")) continue;
                ++fakes;
                EXPECT_EQ(u.binding, trust::Binding::bad) << u.serial;
                EXPECT_EQ(u.key_state, "first") << u.serial;
            }
            EXPECT_GT(fakes, 0u) << "the fakes were heard";
        }
        // The answer's lists of the adapters asked come beside the units, the churn's among them.
        EXPECT_LT(answer.size(), bounds.bytes + (c.extra + c.adapters * c.addresses + 2 + churned) * 128)
            << "bytes in the answer to the page";
        // The bound a flooded scan may add to a process: the scan's total, its shares' runs of datagrams and what
        // this process's many heaps keep of them. The ten adapters flooded with full replies take the most: 93 to
        // 108 MiB over three runs at a load of 15 to 20 on 8 processors, 129 MiB once with every test running
        // beside it; the rest 17 to 37 MiB.
        if (testkit::memory_tells) { EXPECT_LT(growth.bytes(), 150u << 20) << "MiB: " << (growth.bytes() >> 20); }

        crowd.responder->stop();
        hostile.responder->stop();
        // Gone at once, not whenever the system gets round to the hosts' namespaces: the next row counts rooms.
        for (std::size_t k = 0; k < c.adapters; ++k) testkit::sh("ip link del " + a + std::to_string(k));
        testkit::sh("ip link del pb" + r);
        for (std::size_t n = 0; n < c.extra; n += 2) testkit::sh("ip link del x" + r + "-" + std::to_string(n));
    }
}

TEST_F(Scan, EveryHonestDeviceIsListedWhateverTheNetworkNumbersBesideAFlood) {
    list_every_honest_device(*this, {
                                        {"link B on link A's network number, link A flooded", 300, "10.50", Flood::tiny,
                                         1, 1, 0, Extra::none},
                                        {"link B on a network number of its own, link A flooded", 300, "10.60",
                                         Flood::tiny, 1, 1, 0, Extra::none},
                                        // A room spanning adapters would rank link B's one sender of each family
                                        // among the flood's, each holding a few of a total the flood fills.
                                        {"64 devices of link B at one address of each family, on link A's network "
                                         "number, link A flooded far past the total",
                                         64, "10.50", Flood::tiny, 1, 1, 0, Extra::none, 1, 1024},
                                    });
}

// However the PC reaches the flooded link A, and whatever the flood sends (many tiny replies, replies of the most
// a datagram carries, or devices forged with a key and a signature each that the scan must refuse), link B's
// devices are all listed in the one scan: the flood costs only link A's rooms. One test for each way of reaching
// link A, each with the three floods.
void list_link_b_beside_each_flood(Scan& scan, const char* link_a, std::size_t adapters, std::size_t addresses) {
    const std::string tiny = std::string(link_a) + ", tiny replies", full = std::string(link_a) + ", full replies",
                      forged = std::string(link_a) + ", signed fakes";
    list_every_honest_device(scan, {
                                       {tiny.c_str(), 300, "10.60", Flood::tiny, adapters, addresses, 0, Extra::none},
                                       {full.c_str(), 300, "10.60", Flood::full, adapters, addresses, 0, Extra::none},
                                       {forged.c_str(), 300, "10.60", Flood::signed_fakes, adapters, addresses, 0,
                                        Extra::none},
                                   });
}

TEST_F(Scan, EveryHonestDeviceOfAnotherLinkIsListedWhateverFloodsOneAdapter) {
    list_link_b_beside_each_flood(*this, "one adapter on link A", 1, 1);
}

TEST_F(Scan, EveryHonestDeviceOfAnotherLinkIsListedWhateverFloodsOneAdapterOfFourAddresses) {
    list_link_b_beside_each_flood(*this, "one adapter with four addresses on link A", 1, 4);
}

TEST_F(Scan, EveryHonestDeviceOfAnotherLinkIsListedWhateverFloodsTenAdaptersOfFourAddresses) {
    list_link_b_beside_each_flood(*this, "ten adapters with four addresses each on link A", 10, 4);
}

// However many adapters the PC has (a container host's, each a room and a share of the scan, some with only a
// link-local address), every share listens a whole window and link B's devices are all listed in the one scan.
TEST_F(Scan, EveryHonestDeviceIsListedWhateverTheRoomsAndAFloodBeside) {
    list_every_honest_device(*this, {
                                        {"70 more adapters, each with an IPv4 network and a link-local address", 1000,
                                         "10.60", Flood::none, 1, 1, 70, Extra::dual},
                                        {"230 more adapters with only a link-local address, link A flooded", 300,
                                         "10.60", Flood::tiny, 1, 1, 230, Extra::link_local_only},
                                        {"128 more adapters of both families, over 256 rooms, link A flooded", 300,
                                         "10.50", Flood::tiny, 1, 1, 128, Extra::dual},
                                    });
}

// Within a desktop session's usual limit of open files, too: the scan's descriptors stay within it whatever the
// adapters.
TEST_F(Scan, EveryHonestDeviceIsListedBesideThreeHundredAdaptersWithinADesktopsLimitOfOpenFiles) {
    list_every_honest_device(*this,
                             {
                                 {"300 more adapters of both families, at a desktop's limit of open files", 1000,
                                  "10.60", Flood::none, 1, 1, 300, Extra::dual, 0, 0, testkit::desktop_open_files},
                                 {"300 more adapters of both families, at a desktop's limit of open files, link A "
                                  "flooded",
                                  300, "10.60", Flood::tiny, 1, 1, 300, Extra::dual, 0, 0, testkit::desktop_open_files},
                             });
}

// Where the descriptors are too few for each share's own sockets, the shares of a family share a few: a flood
// on link A, of forged devices whose signatures the parsers must check or of full-size replies, still
// costs link B's devices nothing.
TEST_F(Scan, EveryHonestDeviceIsListedBesideThreeHundredAdaptersWithinADesktopsLimitOfOpenFilesWhateverFloodsLinkA) {
    list_every_honest_device(*this,
                             {
                                 {"300 more adapters, at a desktop's limit of open files, link A flooded with "
                                  "signed fakes",
                                  1000, "10.60", Flood::signed_fakes, 1, 1, 300, Extra::dual, 0, 0,
                                  testkit::desktop_open_files},
                                 {"300 more adapters, at a desktop's limit of open files, 10 x 4 adapters on link A "
                                  "flooded with full replies",
                                  1000, "10.60", Flood::full, 10, 4, 300, Extra::dual, 0, 0,
                                  testkit::desktop_open_files},
                             });
}

}  // namespace
}  // namespace pellora::discovery
