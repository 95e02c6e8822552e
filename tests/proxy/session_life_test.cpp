// How a session lives through sign-outs, refusals, outages and the closing of its listener.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>

#include "proxy/pool.hpp"
#include "scripted_device.hpp"
#include "session_fixture.hpp"
#include "site.hpp"

namespace proxytest {
namespace {

using namespace pellora::proxy;

std::size_t logins_seen(devsim::Device& device) {
    std::size_t n = 0;
    for (const auto& r : device.request_log()) n += r.method == "POST" && r.target == "/api/login";
    return n;
}

const devsim::CannedAnswer refused_sign_out{400, R"({"ok":false,"error":{"code":"BAD","message":"no"}})", {}};

std::string login_json() { return R"({"password":"admin","username":"admin"})"; }

// A sign-out the device refused leaves the window's wish on record: a 401 afterwards ends the session as
// signed out, unless the person signed in again through the device's own page in between.
TEST(SessionEnd, AfterARefusedSignOut) {
    struct Case {
        const char* name;
        bool sign_in_between;
        const char* ended;
    };
    const Case cases[] = {{"no sign-in in between", false, "signed_out"}, {"a sign-in in between", true, "router"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
        s.device().override_logout(refused_sign_out);
        EXPECT_EQ(s.request("POST", "/api/logout").status, 400u);
        EXPECT_EQ(session_snapshot(s.gate()).ended, std::nullopt);
        if (c.sign_in_between) {
            EXPECT_EQ(s.request("POST", "/api/login", {{"Content-Type", "application/json"}}, login_json()).status,
                      200u);
            EXPECT_EQ(session_snapshot(s.gate()).ended, std::nullopt);
        }
        s.device().kick();
        EXPECT_EQ(s.request("GET", "/api/status").status, 401u);
        EXPECT_EQ(session_snapshot(s.gate()).ended, c.ended);
    }
}

TEST(SessionEnd, AFourOhOneOnTheSignInPathEndsNothing) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    auto refused = s.request("POST", "/api/login", {{"Content-Type", "application/json"}},
                             R"({"password":"wrong","username":"admin"})");
    EXPECT_EQ(refused.status, 401u);
    auto status = session_snapshot(s.gate());
    EXPECT_EQ(status.ended, std::nullopt);
    EXPECT_TRUE(status.up);
    EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
}

// A device that piles more cookies on the window than one header line can carry, with every answer after the
// sign-in, never silences it and never ends its own session: each request that needs the session cookie still
// gets the device's answer. Cookies longer than a browser takes are refused whole; once the jar is full, the
// newcomers are refused and what it holds, the sign-in's session cookie among it, stays.
TEST(DeviceCookies, MoreThanOneHeaderLineHoldsNeverEndsTheSession) {
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t size;
    };
    const Case cases[] = {{"cookies longer than a browser takes", 10, 5000},
                          {"a few cookies near a browser's size", 5, 3500},
                          {"many small cookies", 200, 90},
                          {"many cookies of a size a browser takes", 40, 1200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
        s.device().flood_cookies(c.count, c.size);
        for (int i = 0; i < 6; ++i) {
            // Throws when the proxy closes the connection without an answer.
            EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u) << i;
            EXPECT_EQ(s.request("GET", "/pages/status.html").status, 200u) << i;
            std::lock_guard lock(s.gate().jar_lock);
            EXPECT_LE(jar_cookie_text(s.gate().jar).size(), jar_text_limit) << i;
        }
        if (c.size + 16 < cookie_size_limit) {
            std::lock_guard lock(s.gate().jar_lock);
            EXPECT_GT(jar_cookie_text(s.gate().jar).size() + c.size + 16, jar_text_limit) << "the jar filled up";
        }
        s.device().flood_cookies(0, 0);
        EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
        const auto status = session_snapshot(s.gate());
        EXPECT_TRUE(status.up);
        EXPECT_TRUE(status.signed_in);
        EXPECT_EQ(status.ended, std::nullopt);
    }
}

TEST(Outage, ARefusedAutomaticSignInEndsTheSessionAsRouter) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    s.device().go_down();
    EXPECT_EQ(s.request("GET", "/api/status").status, 502u);  // the device is marked as not answering…
    EXPECT_EQ(s.request("GET", "/api/status").status, 502u);  // …and the next request starts the automatic sign-in
    s.device().override_login(
        devsim::CannedAnswer{401, R"({"ok":false,"error":{"code":"X","message":"changed"}})", {}});
    s.device().come_up();
    ASSERT_TRUE(eventually([&] { return session_snapshot(s.gate()).ended.has_value(); }));
    auto status = session_snapshot(s.gate());
    EXPECT_EQ(status.ended, "router");
    EXPECT_EQ(status.auto_logins, 0u);
    EXPECT_EQ(logins_seen(s.device()), 2u);
}

// The person asked the device to sign out (and the device refused, so the session goes on): after an outage
// the automatic sign-in does not sign the window back in behind the person's back, and nothing ends.
TEST(Outage, ASignedOutWindowStaysSignedOut) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    s.device().override_logout(refused_sign_out);
    EXPECT_EQ(s.request("POST", "/api/logout").status, 400u);
    s.device().go_down();
    EXPECT_EQ(s.request("GET", "/api/status").status, 502u);  // the device is marked as not answering…
    EXPECT_EQ(s.request("GET", "/api/status").status, 502u);  // …and the next request starts the automatic sign-in
    s.device().come_up();
    ASSERT_TRUE(eventually([&] { return session_snapshot(s.gate()).up; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(s.gate().state_lock);
        return !s.gate().state.auto_login_running;
    }));
    auto status = session_snapshot(s.gate());
    EXPECT_FALSE(status.signed_in);  // the jar was emptied, and no new sign-in filled it
    EXPECT_EQ(status.auto_logins, 0u);
    EXPECT_EQ(status.ended, std::nullopt);
    EXPECT_EQ(logins_seen(s.device()), 1u);
    EXPECT_EQ(s.request("GET", "/api/whoami").status, 401u);  // forwarded again, as the signed-out window
    EXPECT_EQ(session_snapshot(s.gate()).ended, "signed_out");
}

// While the device stays away, the automatic sign-in tries again after each wait of 2 s. The waits are
// recorded rather than spent.
TEST(Outage, TriesAgainEveryTwoSeconds) {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    s.gate().io->pause = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            waits.push_back(d);
        }
        boost::asio::steady_timer breath(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await breath.async_wait(boost::asio::use_awaitable);
    };
    auto waited = [&] {
        std::lock_guard lock(mutex);
        return waits.size();
    };
    s.device().go_down();
    EXPECT_EQ(s.request("GET", "/api/status").status, 502u);  // the device is marked as not answering…
    EXPECT_EQ(s.request("GET", "/api/status").status, 502u);  // …and the next request starts the automatic sign-in
    ASSERT_TRUE(eventually([&] { return waited() >= 3; }));
    s.device().come_up();
    // The window's requests go through again only once the sign-in has finished, not at its count.
    ASSERT_TRUE(eventually([&] {
        const auto status = session_snapshot(s.gate());
        return status.auto_logins == 1 && status.up;
    }));
    const auto after_return = waited();
    EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(waits.size(), after_return);  // no wait once the device answered
    for (auto w : waits) EXPECT_EQ(w, std::chrono::milliseconds(2000));
}

// Closing the session's listener refuses new connections; a request already being served still completes.
TEST(Listener, RequestsInFlightCompleteWhenItCloses) {
    std::promise<void> release;
    auto released = release.get_future().share();
    ScriptedDevice device([released](const std::string&, int) -> std::optional<std::string> {
        released.wait();
        return ok_answer(R"({"late":true})");
    });
    ScriptedSession s(device);
    const auto port = s.handle->port;
    auto gate = s.handle->gate;
    auto in_flight = std::async(std::launch::async, [&] { return s.get("/slow"); });
    ASSERT_TRUE(eventually([&] { return device.requests().size() == 1; }));
    s.handle.reset();
    EXPECT_TRUE(eventually([&] { return refuses_connections(port); }));
    release.set_value();
    auto answer = in_flight.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"late":true})");
}

}  // namespace
}  // namespace proxytest
