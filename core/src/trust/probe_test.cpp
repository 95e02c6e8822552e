// The probe's port order, its search over real ports of the simulated device, and its record.
#include "trust/probe.hpp"

#include "device.hpp"
#include "pin/fingerprint.hpp"
#include "testkit/awaitable.hpp"
#include "testkit/testkit.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace pellora::trust {
namespace {

// Runs the coroutine to its end on an io_context of its own, so that a test can call the search
// like a plain function and no work carries over between searches.
Result<PortSearch> search(const std::string& host, std::vector<std::uint16_t> ports) {
    boost::asio::io_context io;
    return testkit::run_to_end(io, search_ports(host, std::move(ports)));
}

TEST(PortsToTry, TypedAloneElseRememberedFirst) {
    using P = std::vector<std::uint16_t>;
    EXPECT_EQ(ports_to_try(std::nullopt, std::nullopt), (P{17845, 443}));
    EXPECT_EQ(ports_to_try(std::nullopt, 443), (P{443, 17845}));
    EXPECT_EQ(ports_to_try(std::nullopt, 17845), (P{17845, 443}));
    // A remembered port outside the two defaults is ignored, not put in front of them.
    EXPECT_EQ(ports_to_try(std::nullopt, 8443), (P{17845, 443}));
    // The typed port wins even when the remembered one is among the defaults.
    EXPECT_EQ(ports_to_try(8443, 443), (P{8443}));
    EXPECT_EQ(ports_to_try(443, std::nullopt), (P{443}));
}

TEST(SearchPorts, StopsAtTheFirstPortThatAnswers) {
    devsim::Device device;
    // A true result from start would be its failure, hence the inverted check.
    ASSERT_FALSE(device.start());
    const std::uint16_t closed = testkit::closed_loopback_port();
    // The port after the device is closed as well. If the search went on past the answer, that
    // port would turn up in `failed` and break the comparison below.
    auto found = search("127.0.0.1", {closed, device.port(), testkit::closed_loopback_port()});
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->answer);
    EXPECT_EQ(found->answer->port, device.port());
    EXPECT_EQ(found->answer->seen.spki, pin::fingerprint_of(device.spki_der()));
    EXPECT_EQ(found->failed, (std::vector<PortFailure>{{closed, "nothing answered (Connection refused)"}}));
    // One accepted connection shows that the key was taken on the same visit that found the port
    // open.
    EXPECT_EQ(device.accepted(), 1u);
}

TEST(SearchPorts, EveryPortFailingIsNoRefusal) {
    // This device accepts the connection but does not speak TLS, so the two ports fail in
    // different ways: one refuses, the other answers with something else.
    devsim::Device plain(devsim::Options{.mode = devsim::Mode::plain_http});
    ASSERT_FALSE(plain.start());
    const std::uint16_t closed = testkit::closed_loopback_port();
    auto found = search("127.0.0.1", {closed, plain.port()});
    // The Result itself succeeds although no port answered; what went wrong is told by the
    // failures inside it.
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->answer);
    ASSERT_EQ(found->failed.size(), 2u);
    EXPECT_EQ(found->failed[1].port, plain.port());
    // rfind with position 0 looks for the prefix at the very start. What follows the bracket is
    // left out of the comparison.
    EXPECT_EQ(found->failed[1].error.rfind("it answered, but not as HTTPS (", 0), 0u) << found->failed[1].error;
}

TEST(SearchPorts, ANameThatDoesNotResolveEndsTheSearchAtOnce) {
    // The top-level domain .invalid is reserved and never resolves. Two ports are given, yet the
    // outcome is a failed Result and not a list of two port failures.
    auto found = search("no-such-device.invalid", {17845, 443});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().rfind("the name does not resolve (", 0), 0u) << found.error();
}

TEST(ProbeRecord, NoneWhenNothingAnswered) {
    // With no answer there is no port to join to the host, so the authority is the bare IPv6
    // address without brackets, and the port is 0.
    PortSearch nothing{{{17845, "nothing answered (Connection refused)"}, {443, "nothing answered (x)"}}, std::nullopt};
    EXPECT_EQ(
        probe_record_json("2001:db8::1", nothing, std::nullopt),
        R"J({"host":"2001:db8::1","port":0,"authority":"2001:db8::1","failed":[{"port":17845,"error":"nothing answered (Connection refused)"},)J"
        R"J({"port":443,"error":"nothing answered (x)"}],"verdict":"none","seen":null,"pinned":null,"entry":null,)J"
        R"J("known_here":false,"known":[],"is_name":false})J");
}

TEST(ProbeRecord, EachVerdictFillsItsOwnFields) {
    // The same answer serves all the verdicts below, so any difference between the records comes
    // from the verdict alone. `head` holds the part they share.
    PortSearch found{{}, PortAnswer{17845, pin::Seen{"S", "C"}}};
    auto record = [&](const std::string& host, pin::Verdict v) { return probe_record_json(host, found, v); };
    const std::string head = R"J({"host":"router.lan","port":17845,"authority":"router.lan:17845","failed":[],)J";
    EXPECT_EQ(
        record("router.lan", pin::verdict::Match{true, "E"}),
        head +
            R"J("verdict":"match","seen":{"spki":"S","cert":"C"},"pinned":null,"entry":"E","known_here":false,"known":[],"is_name":true})J");
    EXPECT_EQ(
        record("router.lan", pin::verdict::First{true}),
        head +
            R"J("verdict":"first","seen":{"spki":"S","cert":"C"},"pinned":null,"entry":null,"known_here":true,"known":[],"is_name":true})J");
    // The replaced key "P" appears under `pinned`, while `seen` still shows the "S" that the port
    // presented.
    EXPECT_EQ(
        record("router.lan", pin::verdict::Changed{"P", "S"}),
        head +
            R"J("verdict":"changed","seen":{"spki":"S","cert":"C"},"pinned":"P","entry":null,"known_here":false,"known":[],"is_name":true})J");
    EXPECT_EQ(
        record("router.lan", pin::verdict::OtherEntry{"F"}),
        head +
            R"J("verdict":"other_entry","seen":{"spki":"S","cert":"C"},"pinned":null,"entry":"F","known_here":false,"known":[],"is_name":true})J");
    // The known keys are listed in the order the verdict holds them.
    EXPECT_EQ(
        record("router.lan", pin::verdict::Different{{"A", "B"}, "S"}),
        head +
            R"J("verdict":"different","seen":{"spki":"S","cert":"C"},"pinned":null,"entry":null,"known_here":false,"known":["A","B"],"is_name":true})J");

    // A failure followed by an answer fills both `failed` and `seen`. The expected authority is
    // "[fe80::1]": the IPv6 address gets its brackets and port 443 is left out, whereas 17845 is
    // written out in the records above.
    PortSearch at443{{{17845, "nothing answered (no answer in 2500 ms)"}}, PortAnswer{443, pin::Seen{"S", "C"}}};
    EXPECT_EQ(
        probe_record_json("fe80::1", at443, pin::verdict::Match{false, std::nullopt}),
        R"J({"host":"fe80::1","port":443,"authority":"[fe80::1]","failed":[{"port":17845,"error":"nothing answered (no answer in 2500 ms)"}],)J"
        R"J("verdict":"match","seen":{"spki":"S","cert":"C"},"pinned":null,"entry":null,"known_here":false,"known":[],"is_name":false})J");
}

}  // namespace
}  // namespace pellora::trust
