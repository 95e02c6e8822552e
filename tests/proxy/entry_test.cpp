// The one-time entry address and the listener.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "session_fixture.hpp"

namespace proxytest {
namespace {

// Trades the handle's token for the window's session cookie over plain HTTP, and checks where the
// listener answers and when it stops. The helper opens a new connection per request and sends
// nothing but a Host header, so the target and the host alone decide the answer. Order matters in
// these tests: a refused entry must leave the token usable, while the first accepted one spends
// it.
Answer enter(Session& s, const std::string& target, const std::string& host) {
    WindowClient client(s.port());
    return client.exchange(request_bytes("GET", target, {{"Host", host}}));
}

TEST(Entry, AnswersTheTokenOnceWithTheSessionCookie) {
    Session s;
    const std::string target = "/__app/enter?t=" + s.handle().token;
    EXPECT_EQ(s.handle().entry_address(), "http://" + s.proxy_authority() + target);
    ASSERT_EQ(s.handle().token.size(), 64u);
    EXPECT_EQ(s.handle().token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.gate().cookie_name, "app_gate_" + std::to_string(s.port()));

    // Sent before the right token on purpose: the 302 that follows shows that a wrong guess of the
    // right length does not use the address up.
    auto wrong = enter(s, "/__app/enter?t=" + std::string(64, '0'), s.proxy_authority());
    EXPECT_EQ(wrong.status, 403u);
    EXPECT_EQ(wrong.body, "This address is for the app's own window.\n");

    // The token is found by its parameter name, so another parameter ahead of it does no harm.
    auto first = enter(s, "/__app/enter?x=1&t=" + s.handle().token, s.proxy_authority());
    EXPECT_EQ(first.status, 302u);
    EXPECT_EQ(first.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                      {"Cache-Control", "no-store"},
                                      {"Set-Cookie", s.gate_cookie() + "; HttpOnly; SameSite=Strict; Path=/"},
                                      {"Location", "/"},
                                      {"Content-Length", "0"}}));

    // A spent token gets a different text from a wrong one, though the status is 403 for both.
    auto again = enter(s, target, s.proxy_authority());
    EXPECT_EQ(again.status, 403u);
    EXPECT_EQ(again.body, "This address has been used once already.\n");
    EXPECT_EQ(again.header("Cache-Control"), "no-store");
    // No sign-in happens in this test, so a count of zero means the proxy answered all three
    // entries by itself.
    EXPECT_EQ(s.device().requests(), 0u);
}

TEST(Entry, RefusesOtherHostsAndEncodedTokens) {
    Session s;
    // In turn: the right token under another host name, the equals sign percent-encoded so that no
    // parameter t is present, and the token with one digit too many.
    for (auto [target, host] :
         {std::pair{"/__app/enter?t=" + s.handle().token, std::string("localhost:") + std::to_string(s.port())},
          {"/__app/enter?t%3D" + s.handle().token, s.proxy_authority()},
          {"/__app/enter?t=" + s.handle().token + "0", s.proxy_authority()}}) {
        auto answer = enter(s, target, host);
        EXPECT_EQ(answer.status, 403u) << target << " " << host;
        EXPECT_EQ(answer.body, "This address is for the app's own window.\n");
    }
    // None of them used the address up.
    EXPECT_EQ(enter(s, "/__app/enter?t=" + s.handle().token, s.proxy_authority()).status, 302u);
}

TEST(Entry, TwentySimultaneousEntriesGiveExactlyOneRedirect) {
    Session s;
    const auto bytes = request_bytes("GET", "/__app/enter?t=" + s.handle().token, {{"Host", s.proxy_authority()}});
    std::vector<std::unique_ptr<WindowClient>> clients;
    // All connections are opened before the first request goes out, so the threads below race only
    // on the token. The vector no longer grows after this loop, which keeps the captured
    // references valid.
    for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<WindowClient>(s.port()));
    std::vector<std::future<unsigned>> results;
    for (auto& c : clients)
        results.push_back(std::async(std::launch::async, [&c, &bytes] { return c->exchange(bytes).status; }));
    int redirects = 0, refusals = 0;
    for (auto& r : results) {
        auto status = r.get();
        redirects += status == 302;
        refusals += status == 403;
    }
    // One and nineteen add up to the twenty requests, so the two counts together also rule out any
    // other status.
    EXPECT_EQ(redirects, 1);
    EXPECT_EQ(refusals, 19);
}

TEST(Listener, OnlyLoopbackAndClosedWhenTheHandleGoes) {
    Session s;
    auto port = s.port();
    // Another loopback address is not the proxy's.
    EXPECT_THROW(
        {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket(io);
            socket.connect({boost::asio::ip::make_address("127.0.0.2"), port});
        },
        boost::system::system_error);
    // Held open across the stop: a window connection still in use must not keep the port
    // listening.
    WindowClient open_before(port);
    s.stop_proxy();
    EXPECT_TRUE(eventually([&] { return refuses_connections(port); }));
}

}  // namespace
}  // namespace proxytest
