// The neighbors command through the real dispatcher, in a private network where a simulated device answers
// behind a veth pair: the answer, the last scan it leaves, and its refusals.
#include "commands/neighbors.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "testkit/store_commands_fixture.hpp"
#include "responder.hpp"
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

}  // namespace
}  // namespace pellora::commands
