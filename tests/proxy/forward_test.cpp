// The checks every ordinary request passes, and what of it reaches the device.
#include <gtest/gtest.h>

#include "scripted_device.hpp"
#include "session_fixture.hpp"

namespace proxytest {
namespace {

// Sends window requests through the local proxy and checks both ends: what the window reads, and
// what the device received. Requests failing the host, cookie or origin check must be answered by
// the proxy alone. Those that pass have their headers rewritten from the proxy's address to the
// device's, with the jar's cookies in place of the window's, and redirects are rewritten the
// opposite way. One test runs against the simulated device, another against a scripted one whose
// answers set, replace and delete cookies.
const std::string cross_origin =
    R"({"ok":false,"error":{"code":"CROSS_ORIGIN","message":"refused by the app: another origin"}})";

// The session never signs in, so any connection or request the device sees could only come from a
// refused request slipping through.
TEST(Checks, RefusedRequestsReachNothingAtTheDevice) {
    Session s;
    const std::string host = s.proxy_authority();
    const std::string cookie = s.gate_cookie();
    // Each case breaks one check and leaves the others satisfied or not yet reached. Host failures
    // give 421, a missing or wrong cookie 403 in plain text, and a foreign origin 403 as JSON.
    struct Case {
        std::string name;
        Headers headers;
        unsigned status;
        std::string body;
        std::string content_type;
    } cases[] = {
        {"no host", {{"Cookie", cookie}}, 421, "Not this proxy's name.\n", "text/plain; charset=utf-8"},
        {"two hosts",
         {{"Host", host}, {"Host", host}, {"Cookie", cookie}},
         421,
         "Not this proxy's name.\n",
         "text/plain; charset=utf-8"},
        {"other host",
         {{"Host", "localhost:" + std::to_string(s.port())}, {"Cookie", cookie}},
         421,
         "Not this proxy's name.\n",
         "text/plain; charset=utf-8"},
        {"unlistable host",
         {{"Host", host + "\xC3\xA9"}, {"Cookie", cookie}},
         421,
         "Not this proxy's name.\n",
         "text/plain; charset=utf-8"},
        {"no cookie",
         {{"Host", host}},
         403,
         "This address is for the app's own window.\n",
         "text/plain; charset=utf-8"},
        {"wrong cookie",
         {{"Host", host}, {"Cookie", cookie + "0"}},
         403,
         "This address is for the app's own window.\n",
         "text/plain; charset=utf-8"},
        {"null origin",
         {{"Host", host}, {"Cookie", cookie}, {"Origin", "null"}},
         403,
         cross_origin,
         "application/json"},
        {"other origin",
         {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://localhost:" + std::to_string(s.port())}},
         403,
         cross_origin,
         "application/json"},
    };
    for (const auto& c : cases) {
        // The loop variable is a std::string, so the comparisons with "POST" below compare text
        // and not pointers.
        for (const std::string method : {"GET", "POST"}) {
            auto headers = c.headers;
            std::string body;
            if (method == "POST") {
                // A body that is never read: the answer comes at once and the connection closes after it.
                headers.emplace_back("Content-Length", "5000000");
                // Only 1000 of the 5000000 announced bytes are sent. A proxy that waited for the
                // whole body before refusing would leave the exchange without an answer.
                body = std::string(1000, 'x');
            }
            // A new connection for each request, because the proxy closes the connection after
            // refusing a POST.
            WindowClient client(s.port());
            // The target is the logout, so a refused request that still had an effect would show
            // in the session state checked at the end.
            auto answer = client.exchange(request_bytes(method, "/api/logout", headers, body));
            EXPECT_EQ(answer.status, c.status) << c.name;
            EXPECT_EQ(answer.body, c.body) << c.name;
            EXPECT_EQ(answer.header("Content-Type"), c.content_type) << c.name;
            EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.name;
            if (method == "POST") { EXPECT_TRUE(answer.closed_after) << c.name; }
        }
    }
    EXPECT_TRUE(s.device().request_log().empty());
    // Stricter than the empty log above: not even a connection to the device was opened.
    EXPECT_EQ(s.device().accepted(), 0u);
    EXPECT_FALSE(pellora::proxy::session_snapshot(s.gate()).ended);
    EXPECT_FALSE(s.gate().state.signed_out);
}

TEST(Forward, TheDeviceGetsTheExactHeaderList) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<pellora::proxy::SignedIn>(s.sign_in()));
    const std::string window_origin = "http://" + s.proxy_authority();
    WindowClient client(s.port());
    // The list mixes headers to pass on, to rewrite and to drop. Connection names X-Hop, which
    // makes that header belong to this hop only, and the Host value carries blanks that must not
    // fail the host check.
    auto answer = client.exchange(request_bytes("GET", "/api/whoami?x=1",
                                                {{"Host", " " + s.proxy_authority() + " "},
                                                 {"User-Agent", "WebKit"},
                                                 {"Connection", "keep-alive, X-Hop"},
                                                 {"X-Hop", "1"},
                                                 {"TE", "trailers"},
                                                 {"Cookie", "theme=dark; " + s.gate_cookie()},
                                                 {"Referer", window_origin + "/pages/status.html?a=b"},
                                                 {"Origin", window_origin},
                                                 {"X-Odd", "caf\xC3\xA9"},
                                                 {"Accept", "application/json"},
                                                 {"accept", "*/*"}}));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto log = s.device().request_log();
    // The size is asserted because the lines below index entry 1; entry 0 is the sign-in.
    ASSERT_EQ(log.size(), 2u);  // the sign-in, then this request
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].target, "/api/whoami?x=1");
    // Built from the jar as it stands, in jar order: entries a=1 and b=2 would give "a=1; b=2".
    // The window's theme cookie and the gate cookie are not part of it, so the comparison fails if
    // either leaks through.
    std::string jar_cookies;
    for (const auto& [name, value] : s.gate().jar)
        jar_cookies += (jar_cookies.empty() ? "" : "; ") + name + "=" + value;
    // Compares the whole list, order and repeats included, so an extra header fails as surely as a
    // missing one. Connection, X-Hop, TE and the non-ASCII X-Odd are gone, Referer and Origin name
    // the device with https, both Accept lines survive, and the cookie comes last.
    EXPECT_EQ(log[1].headers,
              (devsim::Headers{{"host", s.router_authority()},
                               {"user-agent", "WebKit"},
                               {"referer", "https://" + s.router_authority() + "/pages/status.html?a=b"},
                               {"origin", "https://" + s.router_authority()},
                               {"accept", "application/json"},
                               {"accept", "*/*"},
                               {"cookie", jar_cookies}}));
    // The device's cookies stay in the proxy.
    EXPECT_TRUE(answer.all("Set-Cookie").empty());
}

TEST(Forward, CookiesOfTheDeviceStayInTheJarAndRedirectsPointAtTheProxy) {
    // The script needs the device's port for its redirect, but the port is known only once the
    // device has been constructed with that script. The shared holder starts at 0 and is filled in
    // right after construction, before any request is made.
    auto device_port = std::make_shared<std::atomic<int>>(0);
    ScriptedDevice device([device_port](const std::string& request, int) -> std::optional<std::string> {
        // The sign-in fills the jar with two cookies; the attributes after each value are not kept
        // in it.
        if (request.starts_with("POST /api/login"))
            return ok_answer(R"({"ok":true})", "Set-Cookie: sid=one; Path=/; HttpOnly\r\nSet-Cookie: csrf=c1\r\n");
        if (request.starts_with("GET /go"))
            return "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:" + std::to_string(device_port->load()) +
                   "/x?y=1\r\nContent-Length: 0\r\n\r\n";
        // Any other request replaces sid and expires csrf through Max-Age=0, so one page load
        // tests both an update and a removal.
        return ok_answer(
            "{}", "Set-Cookie: sid=two\r\nSet-Cookie: csrf=; Max-Age=0\r\nStrict-Transport-Security: max-age=9\r\n");
    });
    *device_port = device.port();
    // Declared before the started proxy, so it is destroyed after it and its io context outlives
    // the handle.
    Runtime runtime;
    pellora::proxy::RouterTarget target;
    target.host = "127.0.0.1";
    target.port = device.port();
    target.authority = "127.0.0.1:" + std::to_string(device.port());
    target.expected_key = device.fingerprint();
    target.credentials = pellora::proxy::Login{"admin", pellora::cred::Secret("admin")};
    auto started = pellora::proxy::start_local_proxy(runtime.io().get_executor(), std::move(target));
    // A reference into the variant, which must therefore stay alive to the end of the test. If the
    // start failed, std::get throws and the test ends here.
    auto& handle = std::get<pellora::proxy::ProxyHandle>(started);
    ASSERT_TRUE(std::holds_alternative<pellora::proxy::SignedIn>(pellora::proxy::sign_in_blocking(handle.gate, false)));
    EXPECT_EQ(handle.gate->jar, (pellora::proxy::Jar{{"sid", "one"}, {"csrf", "c1"}}));

    const std::string host = "127.0.0.1:" + std::to_string(handle.port);
    // Built by hand since there is no Session here: the gate cookie is the gate's cookie name with
    // the handle's token as its value.
    const Headers window{{"Host", host}, {"Cookie", handle.gate->cookie_name + "=" + handle.token}};
    WindowClient client(handle.port);
    auto answer = client.exchange(request_bytes("GET", "/page", window));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.all("Set-Cookie").empty());
    EXPECT_FALSE(answer.header("Strict-Transport-Security"));
    // The page's answer changed sid from one to two and removed csrf altogether, rather than
    // leaving it with an empty value.
    EXPECT_EQ(handle.gate->jar, (pellora::proxy::Jar{{"sid", "two"}}));
    auto redirect = client.exchange(request_bytes("GET", "/go", window));
    EXPECT_EQ(redirect.status, 302u);
    // Scheme and authority change to the proxy's, while path and query stay as the device sent
    // them.
    EXPECT_EQ(redirect.header("Location"), "http://" + host + "/x?y=1");
    auto requests = device.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Entry 1 is the page request, after the sign-in. It went out before its own answer changed
    // the jar, so it still carries the sign-in's cookies. The closing blank line in the search
    // text also pins the cookie as the last header.
    EXPECT_NE(requests[1].find("\r\ncookie: sid=one; csrf=c1\r\n\r\n"), std::string::npos) << requests[1];
}

}  // namespace
}  // namespace proxytest
