// Signing in through the proxy, the sentences made of it, and the ways a session ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "scripted_device.hpp"
#include "session_fixture.hpp"

namespace proxytest {
namespace {

using namespace pellora::proxy;

// Empty when the sign-in worked, otherwise the sentence that the opening shows.
std::optional<std::string> opening_text(Session& s) { return sign_in_texts(s.sign_in()); }

// Counts the login requests that reached the device, which tells a sign-in that was sent from one
// held back in the proxy. Each comparison adds 0 or 1.
size_t logins_seen(devsim::Device& device) {
    size_t n = 0;
    for (const auto& r : device.request_log()) n += r.method == "POST" && r.target == "/api/login";
    return n;
}

// The whole request is compared byte for byte, header order included. The login holds a quote, a
// backslash, a two-byte UTF-8 letter and a slash: in the JSON the first two gain a backslash, the
// others go out unchanged, and password comes before username.
TEST(SignIn, TheRequestOnTheWire) {
    ScriptedDevice device([](const std::string&, int) { return ok_answer(R"({"ok":true})"); });
    ScriptedSession s(device, Login{"ad\"min", pellora::cred::Secret("p\\w \xC3\xA9/")});
    // A cookie already in the jar must not go out with a sign-in: the expected request below has
    // no cookie line.
    s.handle->gate->jar = {{"old", "1"}};
    ASSERT_TRUE(std::holds_alternative<SignedIn>(sign_in_blocking(s.handle->gate, false)));
    const std::string authority = "127.0.0.1:" + std::to_string(device.port());
    const std::string body = "{\"password\":\"p\\\\w \xC3\xA9/\",\"username\":\"ad\\\"min\"}";
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0], "POST /api/login HTTP/1.1\r\nhost: " + authority + "\r\norigin: https://" +
                                        authority + "\r\ncontent-type: application/json\r\ncontent-length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(SignIn, RefusalsKeepTheirCookiesAndAreWordedForTheOpening) {
    ScriptedDevice device([](const std::string&, int) {
        // The JSON is 49 bytes and the space after it makes the 50 of Content-Length, so the error
        // message must be found despite trailing whitespace.
        return "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: trace=7\r\nContent-Length: 50\r\n\r\n"
               R"({"error":{"code":"BAD","message":"no such user"}} )";
    });
    ScriptedSession s(device);
    auto outcome = sign_in_blocking(s.handle->gate, false);
    EXPECT_EQ(sign_in_texts(outcome), "The password was refused (no such user).");
    EXPECT_EQ(s.handle->gate->jar, (Jar{{"trace", "7"}}));
}

TEST(SignIn, AgainstTheDevice) {
    Session good;
    EXPECT_EQ(opening_text(good), std::nullopt);
    auto status = session_snapshot(good.gate());
    EXPECT_TRUE(status.signed_in);
    EXPECT_TRUE(status.up);
    EXPECT_EQ(status.auto_logins, 0u);
    EXPECT_FALSE(status.ended);

    // The session's default login is admin with the password admin, which the device takes; here
    // just the password differs.
    Session wrong({}, SessionOptions{Login{"admin", pellora::cred::Secret("nope")}});
    EXPECT_EQ(opening_text(wrong), "The password was refused (wrong user name or password).");
    EXPECT_FALSE(session_snapshot(wrong.gate()).signed_in);

    Session throttled;
    throttled.device().throttle(7);
    EXPECT_EQ(opening_text(throttled), "Too many tries: wait 7 s and try again.");

    Session none({}, SessionOptions{std::nullopt});
    EXPECT_EQ(opening_text(none), "Type the user and password first.");
    // Without a login the proxy answers by itself: no request reached the device.
    EXPECT_TRUE(none.device().request_log().empty());
}

TEST(SignIn, NothingAnsweringAtTheDevicesPort) {
    Session s;
    s.device().go_down();
    const auto tried = std::chrono::steady_clock::now();
    auto text = opening_text(s);
    ASSERT_TRUE(text);
    // Just the start is compared, because the text after the second parenthesis depends on how the
    // connection failed.
    EXPECT_TRUE(text->starts_with("The password was refused (nothing answered (")) << *text;
    auto status = session_snapshot(s.gate());
    EXPECT_FALSE(status.up);
    // Down since this sign-in failed: no longer than this try has lasted, however slowly the machine ran it.
    ASSERT_TRUE(status.down_for_secs);
    // Counted from before the sign-in and read after the snapshot, so it covers all the time since
    // the failure. The cast drops the fraction: 1.9 s gives 1.
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tried);
    EXPECT_LE(*status.down_for_secs, static_cast<std::uint64_t>(lasted.count()));
    EXPECT_TRUE(status.last_error->starts_with("nothing answered ("));
}

TEST(SignIn, AnExchangeWithNoAnswerEndsAfterThirtySeconds) {
    // The device keeps the request unanswered until the client has given up on it. Should the client never give
    // up, the device closes the connection after two minutes, and the outcome tells the other reason.
    std::promise<void> release;
    // The script is a std::function, which needs a callable that can be copied; a shared_future
    // can be, a plain future cannot.
    auto released = release.get_future().share();
    ScriptedDevice device([released](const std::string&, int) -> std::optional<std::string> {
        released.wait_for(std::chrono::minutes(2));
        return std::nullopt;
    });
    ScriptedSession s(device);
    auto started = std::chrono::steady_clock::now();
    auto outcome = sign_in_blocking(s.handle->gate, false);
    const auto ended = std::chrono::steady_clock::now();
    // Frees the script before the device goes: its destructor joins the connection's thread, which
    // would otherwise wait out the two minutes.
    release.set_value();
    // No upper bound is set on the time, so a slow machine does not fail the test. That the
    // proxy's limit ended the exchange shows in the sentence, with its 30000 ms.
    EXPECT_GE(ended - started, std::chrono::seconds(30));
    EXPECT_EQ(sign_in_texts(outcome), "The password was refused (nothing answered (no answer in 30000 ms)).");
}

TEST(SignIn, AutomaticSignInKeepsItsGuards) {
    Session s;
    // Passing true makes this the automatic sign-in, which counts in auto_logins and starts the 10
    // s guard tried next.
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in(true)));
    EXPECT_EQ(session_snapshot(s.gate()).auto_logins, 1u);
    // Within 10 s of the last automatic try, and after the window signed out: nothing is sent.
    EXPECT_TRUE(std::holds_alternative<NotTried>(s.sign_in(true)));
    {
        std::lock_guard lock(s.gate().state_lock);
        // Forgetting the last automatic try lifts the 10 s guard, so the next NotTried can come
        // only from signed_out.
        s.gate().state.last_auto_login.reset();
        s.gate().state.signed_out = true;
    }
    EXPECT_TRUE(std::holds_alternative<NotTried>(s.sign_in(true)));
    // The one login is the first call's; neither of the two held back was sent.
    EXPECT_EQ(logins_seen(s.device()), 1u);
    // The person's own sign-in ignores both and clears the sign-out.
    EXPECT_TRUE(std::holds_alternative<SignedIn>(s.sign_in(false)));
    EXPECT_FALSE(s.gate().state.signed_out);
}

TEST(SessionEnd, TheWindowSigningOut) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    EXPECT_EQ(s.request("POST", "/api/logout").status, 200u);
    EXPECT_EQ(session_snapshot(s.gate()).ended, "signed_out");
    EXPECT_FALSE(session_snapshot(s.gate()).signed_in);  // the device's deletions reached the jar
}

TEST(SessionEnd, TheDeviceDroppingTheSession) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    EXPECT_EQ(s.request("GET", "/nowhere").status, 404u);  // not /api: no end
    EXPECT_FALSE(session_snapshot(s.gate()).ended);
    s.device().kick();
    // A 401 under /api ends the session, and as the window never asked to sign out, the reason is
    // the router. The 404 above ended nothing.
    EXPECT_EQ(s.request("GET", "/api/status").status, 401u);
    EXPECT_EQ(session_snapshot(s.gate()).ended, "router");
    // The first reason stays.
    EXPECT_EQ(s.request("POST", "/api/logout").status, 200u);
    // On a session still open this sign-out would give "signed_out", as in TheWindowSigningOut.
    EXPECT_EQ(session_snapshot(s.gate()).ended, "router");
}

TEST(SessionEnd, AKeyRotationAtTheDevice) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    s.device().rotate_key();
    // Going down and up makes the next request open a new connection, whose handshake shows the
    // new key. The proxy still expects the key the session started with.
    s.device().go_down();
    s.device().come_up();
    auto page = s.request("GET", "/", {{"Accept", "text/html"}});
    EXPECT_EQ(page.status, 502u);
    EXPECT_NE(page.body.find("<title>Certificate changed</title>"), std::string::npos);
    auto status = session_snapshot(s.gate());
    EXPECT_TRUE(status.pin_mismatch);
    EXPECT_FALSE(status.up);
    EXPECT_EQ(status.ended, "pin_changed");
    // Taken after the mismatch and compared at the end: equal counts show that the proxy answered
    // the next request itself, without connecting to the device again.
    const auto accepted = s.device().accepted();
    const auto requests = s.device().requests();
    // It accepts HTML just as the page request did, yet an /api path gets the error as JSON.
    auto api = s.request("GET", "/api/status", {{"Accept", "text/html"}});
    EXPECT_EQ(api.status, 502u);
    EXPECT_TRUE(api.body.starts_with(R"({"error":{"code":"PIN_MISMATCH","message":")" + s.router_authority() +
                                     " presented a DIFFERENT"));
    EXPECT_EQ(s.device().accepted(), accepted);
    EXPECT_EQ(s.device().requests(), requests);
}

TEST(Outage, OneAutomaticSignInBringsTheWindowBack) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    s.device().go_down();
    auto first = s.request("GET", "/pages/status.html", {{"Accept", "text/html"}});
    // With the device away a page gives 503, while the /api requests below give 502.
    EXPECT_EQ(first.status, 503u);
    EXPECT_NE(first.body.find("is not answering: nothing answered ("), std::string::npos);
    EXPECT_NE(first.body.find("every 3 seconds, and signs in again with the saved password.</p>"), std::string::npos);
    // The page drawn from the failure mark says what failed once.
    auto marked = s.request("GET", "/pages/status.html", {{"Accept", "text/html"}});
    EXPECT_NE(marked.body.find("is not answering: nothing answered ("), std::string::npos) << marked.body;
    // The stored error already begins with "nothing answered (", so wrapping it again when the
    // page is drawn would double the words.
    EXPECT_EQ(marked.body.find("nothing answered (nothing answered"), std::string::npos) << marked.body;
    // Ten more requests during the outage must not start ten sign-ins: the device sees 2 logins in
    // the end, the person's own and one automatic.
    for (int i = 0; i < 10; ++i) {
        auto again = s.request("GET", "/api/status");
        EXPECT_EQ(again.status, 502u);
        EXPECT_TRUE(again.body.starts_with(R"({"error":{"code":"ROUTER_UNREACHABLE")"));
    }
    EXPECT_TRUE(s.gate().state.auto_login_running);
    s.device().come_up();
    ASSERT_TRUE(eventually([&] { return session_snapshot(s.gate()).auto_logins == 1; }));
    // The count can rise before the sign-in has finished, so the session being up is awaited
    // separately before the next request.
    ASSERT_TRUE(eventually([&] { return session_snapshot(s.gate()).up; }));
    EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
    EXPECT_EQ(logins_seen(s.device()), 2u);
    auto status = session_snapshot(s.gate());
    EXPECT_TRUE(status.signed_in);
    EXPECT_FALSE(status.ended);
    EXPECT_FALSE(s.gate().state.auto_login_running);
}

}  // namespace
}  // namespace proxytest
