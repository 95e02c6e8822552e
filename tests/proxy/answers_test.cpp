// Every request the window sends gets an HTTP answer: what the parser cannot read, lengths written with a
// plus sign, refusals whose body is still arriving, and requests that fail on their way to the device.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace proxytest {
namespace {

using namespace pellora::proxy;

TEST(EveryRequestAnswered, ALengthWithAPlusSignIsTheNumber) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    WindowClient client(s.port());
    auto answer =
        client.exchange(request_bytes("POST", "/upload", s.window_headers({{"Content-Length", "+5"}}), "12345"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"size":5})");
    // The connection goes on with the next request.
    EXPECT_EQ(client.exchange(request_bytes("GET", "/api/whoami", s.window_headers())).status, 200u);
}

TEST(EveryRequestAnswered, WhatTheParserCannotReadIsAnsweredAndTheConnectionEnds) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    const std::string host = "Host: " + s.proxy_authority() + "\r\nCookie: " + s.gate_cookie() + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        unsigned status;
    };
    const Case cases[] = {
        {"a length that is no number", "POST /upload HTTP/1.1\r\n" + host + "Content-Length: 5x\r\n\r\n12345", 400},
        {"two lengths that differ",
         "POST /upload HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"a request line with a blank in its target", "GET /a b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a request line that is no HTTP", "HELLO\r\n\r\n", 400},
        {"a header line without a colon", "GET / HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400},
        {"a head over 64 KiB", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70'000, 'b') + "\r\n\r\n", 431},
        {"a chunked body that breaks its coding",
         "POST /upload HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n0123\r\n0\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowClient client(s.port());
        client.send(c.bytes);
        auto answer = client.read_or_closed();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_TRUE(answer->closed_after);
    }
    EXPECT_TRUE(session_snapshot(s.gate()).up);
}

// A request that cannot be put into a message for the device (here a jar holding more than one header line
// can carry, which the jar's own bounds never let the device's cookies reach) is answered by the proxy, as
// when nothing answered, in the form the request asks for; nothing reaches the device, and the device is not
// marked as failing.
TEST(EveryRequestAnswered, ARequestThatFailsOnItsWayGetsTheProxysOwnAnswer) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    {
        std::lock_guard lock(s.gate().jar_lock);
        s.gate().jar.emplace_back("stuffed", std::string(70'000, 's'));
    }
    struct Case {
        const char* target;
        Headers extra;
        unsigned status;
        const char* type;
    };
    const Case cases[] = {{"/api/status", {}, 502, "application/json"},
                          {"/pages/status.html", {{"Accept", "text/html"}}, 503, "text/html; charset=utf-8"}};
    const auto requests_before = s.device().requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        WindowClient client(s.port());
        client.send(request_bytes("GET", c.target, s.window_headers(c.extra)));
        auto answer = client.read_or_closed();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->header("Content-Type"), c.type);
        EXPECT_NE(answer->body.find("is not answering"), std::string::npos) << answer->body;
    }
    EXPECT_EQ(s.device().requests(), requests_before);
    EXPECT_TRUE(session_snapshot(s.gate()).up);
}

// A refused upload that is still arriving: the proxy answers, stops sending and reads and drops the rest
// for a while, so that a window that sends its whole body before it reads still reads the refusal.
TEST(EveryRequestAnswered, ARefusalReachesAWindowStillSendingItsBody) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    WindowClient client(s.port());
    bool sent = client.try_send(
        request_bytes("POST", "/upload", {{"Host", s.proxy_authority()}, {"Transfer-Encoding", "chunked"}}));
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'z') + "\r\n";
    for (int i = 0; i < 60 && sent; ++i) sent = client.try_send(chunk);
    if (sent) sent = client.try_send("0\r\n\r\n");
    EXPECT_TRUE(sent);
    client.finish_sending();
    auto answer = client.read_or_closed();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 403u);
    EXPECT_EQ(answer->body, "This address is for the app's own window.\n");
    EXPECT_TRUE(answer->closed_after);
}

}  // namespace
}  // namespace proxytest
