// One scan thread's work against the simulated device's discovery responder over loopback: the request sent,
// the replies gathered for the listening window, over-long datagrams dropped, and the IPv6 send limit.
#include "discovery/adapter_scan.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "device_key.hpp"
#include "responder.hpp"
#include "testkit/memory.hpp"

namespace pellora::discovery {
namespace {

using namespace std::chrono_literals;

const addr::Ipv4Bytes loopback4{127, 0, 0, 1};
const addr::Ipv6Bytes loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<std::uint8_t> https_key{1, 2, 3};

std::unique_ptr<devsim::Responder> responder(devsim::ResponderOptions options = {}) {
    options.port = 0;
    auto r = std::make_unique<devsim::Responder>(std::move(options), [] { return https_key; });
    auto failed = r->start();
    EXPECT_FALSE(failed) << *failed;
    return r;
}

// What a scan thread hands on, every unit as it makes it.
std::vector<Unit> units_of_ipv4(const Ipv4Job& job) {
    std::vector<Unit> units;
    scan_ipv4(job, [&](Unit unit) { units.push_back(std::move(unit)); });
    return units;
}
// Nothing when the send limit held the request back.
std::optional<std::vector<Unit>> units_of_ipv6(const Ipv6Job& job) {
    std::vector<Unit> units;
    if (!scan_ipv6(job, [&](Unit unit) { units.push_back(std::move(unit)); })) return std::nullopt;
    return units;
}

TEST(SendLimit, FourRequestsPerKeyInFiveSeconds) {
    SendLimit limit;
    const auto t0 = Clock::time_point{} + 1000s;
    struct Step {
        const char* key;
        Clock::duration at;
        bool sent;
    };
    const Step steps[] = {
        {"a", 0s, true},      {"a", 1s, true},  {"a", 2s, true},
        {"a", 3s, true},      {"a", 4s, false},  // a fifth within five seconds is held, and not recorded
        {"b", 4s, true},                         // another adapter has its own count
        {"a", 4999ms, false},                    // the first send is not yet five seconds old
        {"a", 5s, true},                         // now it is, and no longer counts
        {"a", 5500ms, false}, {"a", 6s, true},
    };
    for (const Step& s : steps)
        EXPECT_EQ(limit.let_through(s.key, t0 + s.at), s.sent) << s.key << " at " << s.at.count();

    // A send stamped after now (a clock read late by another thread) still counts.
    SendLimit late;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(late.let_through("k", t0 + 10s));
    EXPECT_FALSE(late.let_through("k", t0));
}

TEST(V6JobKey, AddressScopeAndDestination) {
    Ipv6Job job;
    job.link_local = addr::Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    job.scope = 12;
    EXPECT_EQ(v6_job_key(job), "fe80::1%12>[ff02::1%12]:5959");
}

TEST(ScanIpv4, AsksOnceAndMakesAUnitOfTheReply) {
    devsim::ResponderOptions options;
    options.ipv6 = false;
    options.said.uptime = "+77";
    auto device = responder(options);

    const auto started = Clock::now();
    auto units = units_of_ipv4(Ipv4Job{loopback4, loopback4, device->port4()});
    EXPECT_GE(Clock::now() - started, 1400ms) << "listens for the whole window";
    EXPECT_EQ(device->requests(), 1u);
    ASSERT_EQ(units.size(), 1u);
    const Unit& u = units[0];
    EXPECT_EQ(u.hostname, "kelvra-sim");
    EXPECT_EQ(u.serial, "KV24SIM0001");
    EXPECT_EQ(u.mac, "02:4B:56:00:00:01");
    EXPECT_EQ(u.uptime_secs, 77u);
    EXPECT_EQ(u.addresses, std::vector<std::string>{"127.0.0.1/8"});
    EXPECT_EQ(u.pubkey, device->device_key());
    EXPECT_EQ(u.from, "127.0.0.1");
    EXPECT_EQ(u.heard_on, "127.0.0.1");
    EXPECT_FALSE(u.zone);
    EXPECT_EQ(u.tls_pin, device->pin_fingerprint());
    EXPECT_EQ(u.dial, "");
}

TEST(ScanIpv6, RepliesCarryTheZoneAndAFifthRequestWithinFiveSecondsIsHeld) {
    devsim::ResponderOptions options;
    options.ipv4 = false;
    options.said.link_local_override =
        std::array<std::uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2a};
    auto device = responder(options);

    Ipv6Job job;
    job.link_local = loopback6;
    job.destination = loopback6;
    job.scope = 1;
    job.port = device->port6();
    // The five scans run at once, so that all five sends fall within the five seconds however slow the machine
    // is, and each listens the whole window for its reply; the window's edges are tried on a set clock above.
    std::vector<std::future<std::optional<std::vector<Unit>>>> scans;
    for (int i = 0; i < 5; ++i) scans.push_back(std::async(std::launch::async, [&] { return units_of_ipv6(job); }));
    std::vector<std::vector<Unit>> heard;
    int held = 0;
    for (auto& scan : scans) {
        auto result = scan.get();
        if (result)
            heard.push_back(std::move(*result));
        else
            ++held;
    }
    EXPECT_EQ(held, 1);
    ASSERT_EQ(heard.size(), 4u);
    for (const auto& units : heard) ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(device->requests(), 4u) << "the held request was never sent";

    const Unit& u = heard.front().front();
    EXPECT_EQ(u.from, "::1");
    EXPECT_EQ(u.heard_on, "");
    EXPECT_EQ(u.zone, 1u);
    EXPECT_EQ(u.link_local, "fe80::2a");
    EXPECT_EQ(u.dial, "https://[fe80::2a%1]:17845");
}

TEST(ScanIpv6, AnAddressThatCannotBeBoundGivesNothingButIsNotHeld) {
    Ipv6Job job;
    job.read_limit = 200ms;
    job.link_local = addr::Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xde, 0xad};
    job.scope = 1;
    auto units = units_of_ipv6(job);
    ASSERT_TRUE(units);
    EXPECT_TRUE(units->empty());
}

// A socket of the test's own that sends datagrams to the scanning socket.
sockaddr_in at_loopback(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

void send_to(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = at_loopback(port);
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A UDP socket on a port of its own at IPv4 loopback; with `room`, that much receive buffer, forced, so that
// everything a test sends waits there whatever the system grants by default.
os::Fd loopback_socket(int room = 0) {
    os::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (room > 0) { EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0); }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    return fd;
}

std::uint16_t port_of(const os::Fd& fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

TEST(ReceiveReplies, DropsOverLongDatagramsWholeAndGoesOnListening) {
    os::Fd fd = loopback_socket();
    const std::uint16_t port = port_of(fd);

    devsim::Responder device({}, [] { return https_key; });
    const auto normal = device.reply_for(0);
    device.change([](devsim::Announcement& a) {
        a.hostname = "too long";
        a.padding = 1600;
    });
    const auto long_one = device.reply_for(0);
    ASSERT_GT(long_one.size(), largest_datagram);
    auto exactly = device.reply_for(0);
    exactly.resize(largest_datagram);  // a cut reply of exactly the buffer's size: its last TLV runs past the end

    send_to(port, long_one);
    send_to(port, {'K', 'L', 'V', 'R', 1, 1, 0, 0});  // a request is no reply
    send_to(port, exactly);
    send_to(port, normal);
    const auto started = Clock::now();
    std::vector<std::pair<FindReply, Sender>> got;
    receive_replies(std::array{fd.get()}, 400ms,
                    [&](const FindReply& reply, const Sender& sender) { got.emplace_back(reply, sender); });
    EXPECT_GE(Clock::now() - started, 390ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first.hostname, "kelvra-sim");
    EXPECT_EQ(std::get<addr::Ipv4Bytes>(got[0].second.address), loopback4);
}

// A PC so busy that handling the replies taken lasts past the deadline, and nothing comes after them: the
// receiving ends as soon as the handling does, not a whole window later. A wait for more replies that sleeps
// the time left as it was before the handling takes all of it again; one that looks at the deadline again
// takes a few system calls, which no loaded machine stretches to half a window. A wide margin, not a set clock.
TEST(ReceiveReplies, EndsWhenHandlingThatOutlastsTheDeadlineEnds) {
    const os::Fd fd = loopback_socket();
    send_to(port_of(fd), devsim::Responder({}, [] { return https_key; }).reply_for(0));

    // A long window, so that half of it is room enough for the busiest machine, and a receiving that ends a
    // whole window late still goes far past it.
    constexpr auto window = 8s;
    const auto started = Clock::now();
    std::optional<Clock::time_point> handled;
    receive_replies(std::array{fd.get()}, window, [&](const FindReply&, const Sender&) {
        std::this_thread::sleep_until(started + window + window / 4);  // surely past the deadline
        handled = Clock::now();
    });
    const auto returned = Clock::now();
    ASSERT_TRUE(handled) << "the reply was handled";
    EXPECT_LT(returned - *handled, window / 2);
}

// A thread that a busy PC runs only after its deadline still hears what had reached its sockets by then, parsed
// for a short while past the deadline and no more than a crowd's replies at once.
TEST(ReceiveReplies, WhatWaitedByTheDeadlineIsHeardByAThreadRunLate) {
    const os::Fd fd = loopback_socket();
    devsim::Responder device({}, [] { return https_key; });
    for (std::size_t n = 0; n < 3; ++n) send_to(port_of(fd), device.reply_for(n));
    std::size_t heard = 0;
    receive_replies_until(std::array{fd.get()}, Clock::now() - 10ms, [&](const FindReply&, const Sender&) { ++heard; });
    EXPECT_EQ(heard, 3u);

    // A flood's backlog: no more than a crowd's replies at once are parsed past the deadline (how many of those a
    // busy machine parses within the short while is its speed's to say).
    const os::Fd crowded = loopback_socket(16 << 20);
    const auto reply = device.reply_for(0);
    for (std::size_t n = 0; n < late_datagrams + 100; ++n) send_to(port_of(crowded), reply);
    heard = 0;
    receive_replies_until(std::array{crowded.get()}, Clock::now() - 10ms,
                          [&](const FindReply&, const Sender&) { ++heard; });
    EXPECT_GT(heard, 0u);
    EXPECT_LE(heard, late_datagrams);

    send_to(port_of(fd), device.reply_for(3));
    heard = 0;
    // Past its short while too: nothing is parsed.
    receive_replies_until(std::array{fd.get()}, Clock::now() - late_reading - 10ms,
                          [&](const FindReply&, const Sender&) { ++heard; });
    EXPECT_EQ(heard, 0u);
}

// The request goes out from a socket its drainer is already reading, asking the system meanwhile to report a
// refused send: an error another host reports in that moment (an ICMP message) comes to the reading once, and the
// socket is read on for the rest of the window, and past its deadline too. Rows: within the window, and past it.
TEST(ReceiveReplies, AnErrorAnotherHostReportsOnceLeavesTheSocketHeard) {
    devsim::Responder device({}, [] { return https_key; });
    struct Row {
        const char* name;
        std::function<void(int socket, const ReplyHeard& heard)> read;
    };
    const Row rows[] = {
        {"within the window",
         [](int socket, const ReplyHeard& heard) { receive_replies(std::array{socket}, 400ms, heard); }},
        {"past the deadline",
         [](int socket, const ReplyHeard& heard) {
             receive_replies_until(std::array{socket}, Clock::now() - 10ms, heard);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const os::Fd fd = loopback_socket();
        // A port no one holds: the system answers a datagram sent there with a "port unreachable".
        std::uint16_t closed = 0;
        {
            const os::Fd taken = loopback_socket();
            closed = port_of(taken);
        }
        const int on = 1, off = 0;
        ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
        const sockaddr_in to = at_loopback(closed);
        const std::uint8_t byte = 0;
        ASSERT_EQ(::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
        // The report has come once the socket says so (the bound is only for a broken system).
        pollfd reported{fd.get(), 0, 0};
        ASSERT_EQ(::poll(&reported, 1, 10000), 1);
        ASSERT_TRUE(reported.revents & POLLERR);
        // As the sending leaves it: no longer asking, the error noted and not yet read, and replies waiting.
        ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &off, sizeof off), 0);
        for (std::size_t n = 0; n < 3; ++n) send_to(port_of(fd), device.reply_for(n));

        std::size_t heard = 0;
        row.read(fd.get(), [&](const FindReply&, const Sender&) { ++heard; });
        EXPECT_EQ(heard, 3u);
    }
}

// The process's soft limit on descriptors, lowered for a while and put back however the test leaves.
class SoftLimit {
public:
    explicit SoftLimit(rlim_t soft) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// Descriptors this process holds now.
std::size_t open_descriptors() {
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    return open;
}

// What each share of a scan may open follows from what the process may still open: as many sockets as a crowd needs
// where there is room, one each on a PC of hundreds of adapters, never more than the process's limit allows.
TEST(SocketsEach, FourWhereThereIsRoomOneWhereThereAreManyShares) {
    struct Case {
        std::size_t spare, shares;
        int each;
    };
    for (const Case& c : {Case{1000, 50, 4}, Case{160, 50, 3}, Case{730, 604, 1}, Case{100, 0, 4}, Case{10, 600, 1}}) {
        SCOPED_TRACE(std::to_string(c.spare) + " spare, " + std::to_string(c.shares) + " shares");
        EXPECT_EQ(sockets_each(c.spare, c.shares), c.each);
    }
    {
        const SoftLimit limit(open_descriptors() + 64 + 40);
        const std::size_t spare = spare_descriptors();
        EXPECT_GE(spare, 38u);
        EXPECT_LE(spare, 40u);
    }
    {
        const SoftLimit limit(open_descriptors() + 10);
        EXPECT_EQ(spare_descriptors(), 0u) << "within the reserve";
    }
}

// The port of every request sent stays held a while after its scan; a scan that finds too few descriptors left
// lets the oldest of those go first, rather than listening to none of its shares (a process near its limit would
// otherwise go deaf after a scan or two).
TEST(SpareDescriptors, APortEarlierScansHoldGoesWhereTooFewAreLeft) {
    const os::Fd device = loopback_socket();
    for (int sent = 0; sent < 2; ++sent) {
        Ipv4Job job;
        job.local = loopback4;
        job.destination = loopback4;
        job.port = port_of(device);
        Request request = Request::ipv4(job, 1);
        request.send_once();
        ASSERT_EQ(request.state(), Request::State::sent);
        request.let_go();
    }
    const std::size_t held = open_descriptors();
    const SoftLimit limit(held + 64);
    EXPECT_LE(spare_descriptors(), 1u) << "none to spare";
    EXPECT_GE(spare_descriptors(2), 2u) << "two held ports let go";
    EXPECT_LE(open_descriptors(), held - 2);
}

// A request's sockets, or why there are none: an address no adapter holds (an adapter taken away since it was
// listed) gives nothing to hear, as a silent adapter does; a socket the system refuses (no descriptor left) is a
// share that cannot listen.
TEST(Request, ItsSocketsMadeOrWhyNot) {
    struct Case {
        const char* what;
        addr::Ipv4Bytes local;
        int asked;
        bool no_descriptors;
        Request::State state;
        std::size_t sockets;
    };
    const Case cases[] = {
        {"on loopback", loopback4, 4, false, Request::State::ready, 4},
        {"one asked", loopback4, 1, false, Request::State::ready, 1},
        {"an address no adapter holds", {192, 0, 2, 123}, 4, false, Request::State::gone, 0},
        {"no descriptor left", loopback4, 4, true, Request::State::refused, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ipv4Job job;
        job.local = c.local;
        std::optional<SoftLimit> limit;
        // No new descriptor below the limit: the system refuses the first socket.
        if (c.no_descriptors) limit.emplace(0);
        const Request request = Request::ipv4(job, c.asked);
        limit.reset();
        EXPECT_EQ(request.state(), c.state);
        EXPECT_EQ(request.sockets(), c.sockets);
    }
    Ipv6Job job;
    job.link_local = loopback6;
    EXPECT_EQ(Request::ipv6(job, 2).sockets(), 2u);
}

// Requests whose replies come to a pool of their family: each reply goes to the request sent from the local
// address (over IPv6, the adapter and its address) it came to, and a datagram that came to a local address no
// request was sent from goes to none.
TEST(ReplyPool, EachReplyGoesToTheRequestOfTheAddressItCameTo) {
    devsim::ResponderOptions options;
    auto device = responder(options);
    const std::uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const auto reply = devsim::Responder({}, [] { return https_key; }).reply_for(0);
    struct Case {
        const char* what;
        int family;
        std::vector<std::string> asked_from;  // each request's heard_on, or its zone over IPv6
        int sockets;                          // of the pool; with one, its sender must still take none of the replies
    };
    for (const Case& c : {Case{"IPv4, from two local addresses", AF_INET, {"127.0.0.1", "127.0.0.2"}, 3},
                          Case{"IPv4, a pool of one socket", AF_INET, {"127.0.0.1", "127.0.0.2"}, 1},
                          Case{"IPv6, from the loopback adapter", AF_INET6, {std::to_string(lo)}, 3}}) {
        SCOPED_TRACE(c.what);
        const ReplyPool pool = ReplyPool::make(c.family, stock_receive_buffer, c.sockets);
        ASSERT_TRUE(pool.ready()) << std::strerror(pool.error());
        EXPECT_EQ(pool.descriptors().size(), static_cast<std::size_t>(c.sockets));
        std::vector<Request> requests;
        if (c.family == AF_INET) {
            requests.push_back(Request::ipv4(Ipv4Job{loopback4, loopback4, device->port4()}, pool));
            requests.push_back(Request::ipv4(Ipv4Job{{127, 0, 0, 2}, loopback4, device->port4()}, pool));
        } else {
            Ipv6Job job;
            job.link_local = loopback6;
            job.destination = loopback6;
            job.scope = lo;
            job.port = device->port6();
            requests.push_back(Request::ipv6(job, pool));
        }
        std::vector<std::vector<Unit>> heard(requests.size());
        std::vector<UnitHeard> hands;
        std::vector<Request*> asked;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            hands.emplace_back([&heard, i](Unit unit) { heard[i].push_back(std::move(unit)); });
            asked.push_back(&requests[i]);
            EXPECT_EQ(requests[i].sockets(), 0u) << "none of its own";
        }
        const std::size_t before = device->requests();
        for (Request& request : requests) {
            request.send_once();
            EXPECT_EQ(request.state(), Request::State::sent);
        }
        // A stranger's reply to the pool's port at a local address no request was sent from.
        if (c.family == AF_INET) {
            sockaddr_in port{};
            socklen_t length = sizeof port;
            ASSERT_EQ(::getsockname(pool.descriptors().front(), reinterpret_cast<sockaddr*>(&port), &length), 0);
            port.sin_addr.s_addr = htonl(0x7f000003);
            const os::Fd stranger = loopback_socket();
            ASSERT_EQ(::sendto(stranger.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&port),
                               length),
                      static_cast<ssize_t>(reply.size()));
        }
        const std::vector<int> reads = pool.descriptors();
        Request::hear_all(asked, hands, reads, Clock::now() + listening_window);
        EXPECT_EQ(device->requests() - before, requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            ASSERT_EQ(heard[i].size(), 1u) << "one reply to each request, and the stranger's to none";
            const Unit& u = heard[i][0];
            EXPECT_EQ(u.serial, "KV24SIM0001");
            if (c.family == AF_INET) {
                EXPECT_EQ(u.heard_on, c.asked_from[i]);
                EXPECT_FALSE(u.zone);
            } else {
                EXPECT_EQ(u.heard_on, "");
                EXPECT_EQ(u.zone, lo);
            }
        }
    }
}

// A crowd of a thousand honest devices answering one share of a pool, its whole answer waiting in the pool's
// socket before the share's parser takes any of it (a PC busy with other programs runs the scan's threads late):
// every reply is heard, none dropped for a share's inbox that a crowd fills past a run.
TEST(ReplyPool, ACrowdsWholeAnswerWaitingAtOnceIsHeard) {
    const ReplyPool pool = ReplyPool::make(AF_INET, asked_receive_buffer, 1);
    ASSERT_TRUE(pool.ready()) << std::strerror(pool.error());
    Request request = Request::ipv4(Ipv4Job{loopback4, loopback4, 9}, pool);
    sockaddr_in port{};
    socklen_t length = sizeof port;
    ASSERT_EQ(::getsockname(pool.descriptors().front(), reinterpret_cast<sockaddr*>(&port), &length), 0);
    // Some 300 bytes, as a crowd's replies with their numbered names, address and signed pin are.
    devsim::ResponderOptions member;
    member.said.padding = 60;
    const auto reply = devsim::Responder(member, [] { return https_key; }).reply_for(0);
    constexpr std::size_t crowd = 1000;
    for (std::size_t n = 0; n < crowd; ++n) send_to(ntohs(port.sin_port), reply);
    std::size_t heard = 0;
    Request* const asked = &request;
    Request::hear_all(std::span(&asked, 1), {[&heard](Unit) { ++heard; }}, pool.descriptors(),
                      Clock::now() + listening_window);
    EXPECT_EQ(heard, crowd) << "replies of " << reply.size() << " bytes";
}

// A host that sends empty datagrams, more than a run's room holds by the count, all waiting before the receiving
// starts, and a reply behind them: what the receiving holds for each datagram is bounded by their count too, not
// only by their bytes, and the reply is still heard.
TEST(ReceiveReplies, EmptyDatagramsAreTakenInRunsOfBoundedMemory) {
    const os::Fd fd = loopback_socket(256 << 20);
    const sockaddr_in to = at_loopback(port_of(fd));
    const os::Fd flooder = loopback_socket();
    constexpr std::size_t empty = 100'000;
    for (std::size_t i = 0; i < empty; ++i)
        ASSERT_EQ(::sendto(flooder.get(), nullptr, 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    send_to(port_of(fd), devsim::Responder({}, [] { return https_key; }).reply_for(0));

    const testkit::PeakGrowth growth;
    std::size_t heard = 0;
    receive_replies(std::array{fd.get()}, 4s, [&](const FindReply&, const Sender&) { ++heard; });
    EXPECT_EQ(heard, 1u) << "the reply behind them";
    // Each datagram taken costs its end and sender besides its bytes: 100,000 of them held at once took 17 MiB
    // when each kept the whole address the system gave.
    if (testkit::memory_tells) { EXPECT_LT(growth.bytes(), 6u << 20) << "MiB: " << (growth.bytes() >> 20); }
}

// A host that answers many times over, its replies come first, and a crowd whose single replies came behind
// them: each sender's first room's worth of replies (as many new devices as the room keeps of one sender, a bench
// of fresh routers at one factory address) is parsed before any sender's next, so that on a PC too busy to parse
// all of it before the deadline, what is left unparsed is the flood's.
TEST(ReceiveReplies, ASendersRepliesPastWhatOneSenderMayAddWaitForEveryOtherSendersFirst) {
    const os::Fd receiver = loopback_socket(16 << 20);
    const sockaddr_in to = at_loopback(port_of(receiver));
    const auto reply = devsim::Responder({}, [] { return https_key; }).reply_for(0);
    const auto send_from = [&](const os::Fd& fd) {
        ASSERT_EQ(::sendto(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(reply.size()));
    };

    // Every datagram waits in the receiver's buffer before the receiving starts, so all are taken in one run.
    const std::size_t bench = scan_bounds.devices_per_sender, flood = bench + 60, crowd = 40;
    const os::Fd flooder = loopback_socket();
    for (std::size_t i = 0; i < flood; ++i) send_from(flooder);
    std::vector<os::Fd> devices;
    for (std::size_t i = 0; i < crowd; ++i) send_from(devices.emplace_back(loopback_socket()));

    std::vector<std::uint16_t> ports;  // each parsed reply's sender
    receive_replies(std::array{receiver.get()}, 4s,
                    [&](const FindReply&, const Sender& sender) { ports.push_back(sender.port); });
    ASSERT_EQ(ports.size(), flood + crowd);
    const auto flooders = [&](std::size_t from, std::size_t to) {
        return static_cast<std::size_t>(std::count(ports.begin() + static_cast<long>(from),
                                                   ports.begin() + static_cast<long>(to), port_of(flooder)));
    };
    EXPECT_EQ(flooders(0, bench), bench) << "the first to come, as many as a bench at one address, parsed first";
    const std::set<std::uint16_t> crowds(ports.begin() + static_cast<long>(bench),
                                         ports.begin() + static_cast<long>(bench + crowd));
    EXPECT_EQ(crowds.size(), crowd) << "then every device's reply";
    EXPECT_FALSE(crowds.contains(port_of(flooder)));
    EXPECT_EQ(flooders(bench + crowd, ports.size()), flood - bench) << "then the rest of the flood";
}

// Two shares of one parser: a flood's, whose every datagram costs longer than a turn (a forged device's signature on
// a PC busy with other programs), and a device's, both runs waiting before the parser starts. The device's reply is
// parsed after the flood's first datagram, not behind the flood's whole run, however few datagrams that run holds.
TEST(Listening, AShareWhoseDatagramsCostMoreThanATurnKeepsAnotherOfItsParserWaitingForOneAtMost) {
    const os::Fd flooded = loopback_socket(), device = loopback_socket();
    const devsim::Responder sim({}, [] { return https_key; });
    constexpr std::size_t flood = 8;
    for (std::size_t n = 0; n < flood; ++n) send_to(port_of(flooded), sim.reply_for(n));
    send_to(port_of(device), sim.reply_for(0));

    std::vector<char> heard;  // whose each parsed reply was: the flood's or the device's
    std::vector<Hearing> shares;
    shares.push_back(Hearing{{flooded.get()}, [&](const FindReply&, const Sender&) {
                                 heard.push_back('f');
                                 std::this_thread::sleep_for(parse_turn + 5ms);
                             }});
    shares.push_back(Hearing{{device.get()}, [&](const FindReply&, const Sender&) { heard.push_back('d'); }});
    Listening listening(std::move(shares), {}, Clock::now() + 2s, 1);
    listening.expect_drainers(1);
    // The drainer is about to wait once it took both runs and handed them over: only then does the parsing start.
    std::promise<void> waiting;
    std::thread drainer([&] { listening.drain(0, 1, [&] { waiting.set_value(); }); });
    waiting.get_future().wait();
    listening.parse(0);
    drainer.join();

    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], 'f') << "the flood's share comes first in its parser's turns";
    EXPECT_EQ(heard[1], 'd') << "the device's reply waited for one of the flood's datagrams, not its run";
}

// The sockets of many requests made at once on one address: every group has a port no other group shares, and a
// socket of the same user that binds to a group's port later gets none of the replies sent there, while the
// group's own sockets share them all.
TEST(ReplySockets, EachGroupHasAPortOfItsOwnThatAStrangerTakesNothingFrom) {
    constexpr std::size_t groups = 2500;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GT(files.rlim_cur, groups * 4 + 100) << "descriptors for every group at once";

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    struct Case {
        const char* address;
        const sockaddr* local;
        socklen_t length;
    };
    for (const Case& c : {Case{"127.0.0.1", reinterpret_cast<const sockaddr*>(&v4), sizeof v4},
                          Case{"::1", reinterpret_cast<const sockaddr*>(&v6), sizeof v6}}) {
        SCOPED_TRACE(c.address);
        std::vector<std::vector<os::Fd>> made;
        std::set<std::uint16_t> ports;
        for (std::size_t i = 0; i < groups; ++i) {
            made.push_back(reply_sockets(c.local, c.length, stock_receive_buffer).group);
            ASSERT_EQ(made.back().size(), 4u);
            std::uint16_t group_port = 0;
            for (const os::Fd& socket : made.back()) {
                sockaddr_storage bound{};
                socklen_t length = sizeof bound;
                ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
                const std::uint16_t port =
                    ntohs(c.local->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                                        : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
                if (group_port == 0) group_port = port;
                EXPECT_EQ(port, group_port) << "one port per group";
            }
            ports.insert(group_port);
        }
        EXPECT_EQ(ports.size(), groups) << "no two groups share a port";

        // A stranger of the same user joins the last group's port, as the system lets it.
        const std::vector<os::Fd>& group = made.back();
        sockaddr_storage port{};
        socklen_t length = sizeof port;
        ASSERT_EQ(::getsockname(group.front().get(), reinterpret_cast<sockaddr*>(&port), &length), 0);
        os::Fd stranger(::socket(c.local->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ASSERT_EQ(::setsockopt(stranger.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        ASSERT_EQ(::bind(stranger.get(), reinterpret_cast<const sockaddr*>(&port), length), 0);

        constexpr std::size_t sent = 1000;
        for (std::size_t i = 0; i < sent; ++i) {
            os::Fd from(::socket(c.local->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(::sendto(from.get(), "reply", 5, 0, reinterpret_cast<const sockaddr*>(&port), length), 5);
        }
        const auto count = [](int socket) {
            std::size_t got = 0;
            char buffer[16];
            while (::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++got;
            return got;
        };
        std::size_t to_group = 0;
        for (const os::Fd& socket : group) {
            const std::size_t got = count(socket.get());
            EXPECT_GT(got, 0u) << "the replies are spread over the group";
            to_group += got;
        }
        EXPECT_EQ(count(stranger.get()), 0u) << "the stranger takes none";
        EXPECT_EQ(to_group, sent);
    }
}

}  // namespace
}  // namespace pellora::discovery
