// The neighbors command through the real dispatcher, in a private network where a simulated device answers
// behind a veth pair: the answer, the last scan it leaves, and its refusals.
#include "commands/neighbors.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "testkit/store_commands_fixture.hpp"
#include "responder.hpp"
#include "discovery/units.hpp"
#include "testkit/network.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class Neighbors : public ::testing::Test {
protected:
    // The network comes first: the state's runtime threads are started in it.
    Neighbors() {
        testkit::enter_private_network();
        host = std::make_unique<testkit::LinkedHost>("lan0", "dev0");
        testkit::sh("ip addr add 169.254.7.1/24 dev lan0");
        host->sh("ip addr add 169.254.7.2/24 dev dev0");
        devsim::ResponderOptions options;
        options.ipv6 = false;
        options.said.serial = "SN7";
        device = std::make_unique<devsim::Responder>(options, [] { return std::vector<std::uint8_t>{1, 2}; });
        host->inside([&] {
            if (auto failed = device->start()) throw std::runtime_error(*failed);
        });
        process = std::make_unique<Process>(dir.path());
    }

    std::string last_scan_json() {
        auto held = process->state.last_scan.lock();
        return held ? discovery::neighbours_json(**held) : "busy";
    }

    testkit::TempDir dir;
    std::unique_ptr<testkit::LinkedHost> host;
    std::unique_ptr<devsim::Responder> device;
    std::unique_ptr<Process> process;
};

TEST_F(Neighbors, AnswersTheScanAndKeepsItAsTheLastScan) {
    EXPECT_EQ(last_scan_json(), R"({"units":[],"locals":[],"locals6":[],"no_v6":[],"held":[]})");
    auto answer = process->call("neighbors", "{}");
    ASSERT_TRUE(answer.ok) << answer.text;
    const Json record = Json::parse(answer.text);
    ASSERT_EQ(record["units"].size(), 1u);
    EXPECT_EQ(record["units"][0]["serial"], "SN7");
    EXPECT_EQ(record["units"][0]["from"], "169.254.7.2");
    EXPECT_EQ(record["units"][0]["adapter"], "lan0");
    EXPECT_EQ(record["units"][0]["key_state"], "first") << "no known_units file is no failure";
    EXPECT_EQ(record["units"][0]["binding"], "first");
    EXPECT_EQ(record["locals"], Json::parse(R"([["lan0","169.254.7.1"]])"));
    EXPECT_EQ(last_scan_json(), answer.text);
    {
        auto held = process->state.last_scan.lock();
        ASSERT_TRUE(held);
        EXPECT_TRUE((*held)->units.at(0).signed_pin) << "the last scan keeps the signed pin";
    }

    // The device goes quiet: the next scan replaces the last one whole.
    device->stop();
    auto again = process->call("neighbors", "{}");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(Json::parse(again.text)["units"], Json::array());
    EXPECT_EQ(last_scan_json(), again.text);
}

TEST_F(Neighbors, KnownUnitsJudgeTheDeviceKey) {
    testkit::write_file(dir / "known_units", "SN7 " + device->device_key() + "\n");
    auto answer = process->call("neighbors", "{}");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(Json::parse(answer.text)["units"][0]["key_state"], "pinned");
    EXPECT_EQ(Json::parse(answer.text)["units"][0]["binding"], "verified");
}

TEST_F(Neighbors, OnlyTheLauncherMayAskAndThenNothingIsSent) {
    auto answer = process->call("neighbors", "{}", "router-1");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "not from this window");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(device->requests(), 0u);
    EXPECT_EQ(last_scan_json(), R"({"units":[],"locals":[],"locals6":[],"no_v6":[],"held":[]})");
}

TEST_F(Neighbors, APoisonedLastScanAnswersBusyAfterTheScan) {
    testkit::fail_while_holding(process->state.last_scan);
    auto answer = process->call("neighbors", "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "busy");
    EXPECT_EQ(device->requests(), 1u) << "the scan ran; only keeping it failed";
    EXPECT_EQ(keep_last_scan(process->state, discovery::Neighbours{}).error(), "busy");
}

TEST_F(Neighbors, OverlappingCallsEachAnswerTheirOwnScan) {
    std::vector<std::thread> callers;
    std::vector<Answer> answers(3);
    for (std::size_t i = 0; i < answers.size(); ++i)
        callers.emplace_back([&, i] { answers[i] = process->call("neighbors", "{}"); });
    for (auto& caller : callers) caller.join();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(Json::parse(answer.text)["units"].size(), 1u);
    }
    EXPECT_EQ(device->requests(), 3u);
    EXPECT_EQ(Json::parse(last_scan_json())["units"].size(), 1u);
}

// The launcher's answer while a host floods link A from 1,024 addresses of each family, reached on link B's
// network number or through ten adapters of four addresses each, and 300 honest devices answer on link B: in
// every call, every one of them is listed, the answer stays within the scan's total, and the last scan kept is
// the answer. How long the answer takes and what it costs the launcher's memory are the scan_shares benchmark's.
TEST_F(Neighbors, EveryHonestDeviceIsListedInEveryAnswerBesideAFlood) {
    struct Case {
        const char* name;
        const char* b_network;  // link A is on 10.50.0.0/16
        std::size_t adapters, addresses;
        bool full;  // full replies, else tiny ones
    };
    const Case cases[] = {
        {"link B on link A's network number, tiny replies", "10.50", 1, 1, false},
        {"ten adapters of four addresses each on link A, full replies", "10.60", 10, 4, true},
    };
    constexpr std::size_t honest = 300, senders = 1024;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = std::to_string(round++), b = c.b_network;
        const testkit::TempDir batch;
        const auto run_batch = [&](const testkit::LinkedHost& where, const std::string& commands) {
            testkit::write_file(batch / "ip", commands);
            where.sh("ip -batch " + (batch / "ip").string());
        };

        testkit::LinkedHost b_host("nb" + r, "d-nb" + r);
        testkit::sh("ip addr add " + b + ".0.3/16 dev nb" + r);
        std::string commands;
        for (std::size_t n = 0; n < honest; ++n)
            commands += "addr add " + b + "." + std::to_string(60 + n / 250) + "." + std::to_string(n % 250 + 2) +
                        "/16 dev d-nb" + r + "\n";
        run_batch(b_host, commands);
        devsim::ResponderOptions crowd_options;
        crowd_options.ipv6 = false;
        crowd_options.said.serial = "KVCROWD";
        crowd_options.said.crowd = honest;
        crowd_options.said.crowd_spread = 50ms;
        devsim::Responder crowd(crowd_options, [] { return std::vector<std::uint8_t>{1, 2}; });
        b_host.inside([&] {
            if (auto failed = crowd.start()) throw std::runtime_error(*failed);
            crowd.ready_crowd("d-nb" + r);
        });

        const std::string a = "na" + r + "x";
        testkit::LinkedHost a_host(a + "0", "d-" + a + "0");
        testkit::bridge_adapters(a_host, a, c.adapters, c.addresses);
        commands.clear();
        for (std::size_t n = 0; n < senders; ++n) {
            commands +=
                "addr add 10.50." + std::to_string(1 + n / 250) + "." + std::to_string(n % 250 + 2) + "/16 dev br0\n";
            commands += "addr add fe80::f:" + std::to_string(n + 1) + "/64 dev br0 nodad\n";
        }
        run_batch(a_host, commands);
        devsim::ResponderOptions hostile_options;
        hostile_options.said.burst = 4096;
        hostile_options.said.burst_full = c.full;
        hostile_options.said.burst_from_every_address = true;
        devsim::Responder hostile(hostile_options, [] { return std::vector<std::uint8_t>{1, 2}; });
        a_host.inside([&] {
            if (auto failed = hostile.start()) throw std::runtime_error(*failed);
        });
        for (std::size_t k = 0; k < c.adapters; ++k) testkit::wait_for_link_local(a + std::to_string(k));

        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE("call " + std::to_string(call + 1));
            // The host answers one request at a time, each with its whole burst: a call whose requests waited
            // behind the bursts of the last call's would hear the flood only as fast as the host caught up.
            testkit::eventually([&] { return hostile.flooded() >= hostile.requests() * 4096u; });
            // The IPv6 send limit lets four requests per adapter through in five seconds: two calls stay within.
            const auto answer = process->call("neighbors", "{}");
            ASSERT_TRUE(answer.ok) << answer.text.substr(0, 200);
            const Json record = Json::parse(answer.text);
            std::set<std::string> listed;
            for (const auto& unit : record["units"]) {
                const std::string serial = unit["serial"];
                if (serial.starts_with("KVCROWD-") && unit["heard_on"] == b + ".0.3") listed.insert(serial);
            }
            EXPECT_EQ(listed.size(), honest) << "of link B's devices";
            // How much of the flood reaches the answer within the window follows the machine's speed (a squeezed
            // CPU reads a few hundred of its devices); that it was heard at all does not.
            EXPECT_GT(record["units"].size(), honest) << "the flood was heard";
            EXPECT_LE(record["units"].size(), discovery::scan_bounds.devices);
            EXPECT_LT(answer.text.size(), discovery::scan_bounds.bytes + 64 * 1024) << "bytes in the answer";
            EXPECT_EQ(last_scan_json(), answer.text);
        }
        // The host goes on answering the requests it got, one burst after another, after the answers came: the
        // count is waited for, not read at once.
        EXPECT_TRUE(testkit::eventually([&] { return hostile.flooded() > 4096u; }))
            << "the flood came: " << hostile.flooded();
        crowd.stop();
        hostile.stop();
        for (std::size_t k = 0; k < c.adapters; ++k) testkit::sh("ip link del " + a + std::to_string(k));
        testkit::sh("ip link del nb" + r);
    }
}

}  // namespace
}  // namespace pellora::commands
