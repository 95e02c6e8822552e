// The simulated device answers as the launcher expects a Kelvra OS device to, and its switches do what
// the other tests rely on.
#include "device.hpp"
#include "https_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/system/system_error.hpp>

using devsim::Device;
using devtest::HttpsClient;

namespace {

// The sign-in body for a device started with default options. A test that gives the device its own
// user or password builds its own body.
const std::string good_login = R"({"username":"admin","password":"admin"})";

// Starts a device, with a failure to start recorded by EXPECT rather than ASSERT, which cannot be
// used in a function that returns a value. The caller therefore gets the device even then. The
// text behind *failure is read only when there is one.
std::unique_ptr<Device> started(devsim::Options options = {}) {
    auto device = std::make_unique<Device>(std::move(options));
    auto failure = device->start();
    EXPECT_FALSE(failure) << *failure;
    return device;
}

// Turns the reply's Set-Cookie headers into one Cookie value, keeping only the part before the
// first semicolon: "a=1; Path=/" and "b=2" give "a=1; b=2". A header without attributes is kept
// whole, and a reply without cookies gives an empty string.
std::string cookie_header(const devtest::Reply& reply) {
    std::string cookies;
    for (const auto& set : reply.all("Set-Cookie")) {
        if (!cookies.empty()) cookies += "; ";
        cookies += set.substr(0, set.find(';'));
    }
    return cookies;
}

}  // namespace

TEST(Devsim, SignInGivesSessionCookiesThatTheApiTakesBack) {
    auto device = started();
    HttpsClient client("127.0.0.1", device->port());
    EXPECT_EQ(client.alpn(), "http/1.1");

    // The client has one connection and does not reconnect, so this 401 must leave it open for the
    // sign-in that follows.
    EXPECT_EQ(client.request("GET", "/api/whoami").status, 401u);
    auto login = client.request("POST", "/api/login", good_login, {{"Content-Type", "application/json"}});
    ASSERT_EQ(login.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(login.body)["ok"], true);
    ASSERT_EQ(login.all("Set-Cookie").size(), 2u);
    const std::string cookies = cookie_header(login);

    auto whoami = client.request("GET", "/api/whoami", "", {{"Cookie", cookies}});
    EXPECT_EQ(whoami.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(whoami.body)["user"], "admin");
    // Several requests have been made by now, but only the sign-in opened a session.
    EXPECT_EQ(device->sessions(), 1u);

    auto logout = client.request("POST", "/api/logout", "", {{"Cookie", cookies}});
    EXPECT_EQ(logout.status, 200u);
    // The same cookies are sent again on purpose: the 401 shows that the device forgot the
    // session, not that the client dropped its cookies.
    EXPECT_EQ(client.request("GET", "/api/status", "", {{"Cookie", cookies}}).status, 401u);
}

TEST(Devsim, KickEndsSessionsFromTheDeviceSide) {
    auto device = started();
    HttpsClient client("127.0.0.1", device->port());
    auto cookies = cookie_header(client.request("POST", "/api/login", good_login));
    EXPECT_EQ(client.request("GET", "/api/status", "", {{"Cookie", cookies}}).status, 200u);
    // The client's cookies and connection stay as they were, so the change from 200 to 401 can
    // come only from the kick.
    device->kick();
    EXPECT_EQ(client.request("GET", "/api/status", "", {{"Cookie", cookies}}).status, 401u);
}

TEST(Devsim, RefusedSignInsAnswerWithCodeAndMessage) {
    // The quote and the backslash must be escaped in JSON and the ü takes more than one byte in
    // UTF-8, so this sign-in works only if the device decodes the body properly rather than
    // comparing raw text.
    auto device = started(devsim::Options{.user = "root", .password = "p\"w\\ü"});
    HttpsClient client("127.0.0.1", device->port());
    nlohmann::json right = {{"password", "p\"w\\ü"}, {"username", "root"}};
    EXPECT_EQ(client.request("POST", "/api/login", right.dump()).status, 200u);

    auto wrong = client.request("POST", "/api/login", R"({"username":"root","password":"x"})");
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(nlohmann::json::parse(wrong.body)["error"]["code"], "BAD_CREDENTIALS");
    EXPECT_TRUE(wrong.all("Set-Cookie").empty());

    device->throttle(30);
    // The credentials are the right ones, so the 429 shows that throttling is applied even to a
    // sign-in that would otherwise succeed.
    auto throttled = client.request("POST", "/api/login", right.dump());
    EXPECT_EQ(throttled.status, 429u);
    auto error = nlohmann::json::parse(throttled.body)["error"];
    EXPECT_EQ(error["code"], "THROTTLED");
    EXPECT_NE(error["message"].get<std::string>().find("wait 30 s"), std::string::npos);

    device->throttle(std::nullopt);
    // The canned answer differs from a real sign-in in two ways, "ok" being a string instead of a
    // boolean and one cookie being set instead of two, so the checks below cannot pass on the
    // ordinary reply.
    device->override_login(devsim::CannedAnswer{200, R"({"ok":"true"})", {{"Set-Cookie", "a=1"}}});
    auto canned = client.request("POST", "/api/login", right.dump());
    EXPECT_EQ(canned.status, 200u);
    EXPECT_EQ(canned.body, R"({"ok":"true"})");
    EXPECT_EQ(canned.all("Set-Cookie"), std::vector<std::string>{"a=1"});
}

TEST(Devsim, WebInterfaceServesPagesDownloadsAndUploads) {
    auto device = started();
    HttpsClient client("127.0.0.1", device->port());
    auto index = client.request("GET", "/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_NE(index.body.find("href=\"/pages/status.html\""), std::string::npos);
    EXPECT_EQ(client.request("GET", "/pages/settings.html").status, 200u);
    EXPECT_EQ(client.request("GET", "/static/app.css").header("Content-Type"), "text/css");
    EXPECT_EQ(client.request("GET", "/nowhere").status, 404u);

    // Two steps are checked at once. Form decoding turns %3C and %3E into angle brackets and the
    // plus into a space; the page must then escape the brackets again, giving a&lt;b&gt;.
    auto saved = client.request("POST", "/pages/settings", "hostname=a%3Cb%3E&note=x+y",
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_NE(saved.body.find("<span>a&lt;b&gt;</span>"), std::string::npos);
    EXPECT_NE(saved.body.find("<span>x y</span>"), std::string::npos);

    auto download = client.request("GET", "/download?size=300000");
    ASSERT_EQ(download.body.size(), 300000u);
    // Samples both ends and two neighbouring positions instead of the whole body. The cast matters
    // because char may be signed, and a byte above 127 would then compare as a negative number.
    for (std::size_t i : {std::size_t{0}, std::size_t{250}, std::size_t{251}, std::size_t{299999}})
        EXPECT_EQ(static_cast<std::uint8_t>(download.body[i]), devsim::download_byte(i));
    // A HEAD reply announces the length that the GET would have, 5000, but carries no body.
    auto head = client.request("HEAD", "/download?size=5000");
    EXPECT_EQ(head.header("Content-Length"), "5000");
    EXPECT_TRUE(head.body.empty());

    // The body is 2097159 bytes, and the device must report that exact size.
    auto upload = client.request("POST", "/upload", std::string(2 * 1024 * 1024 + 7, 'u'));
    EXPECT_EQ(nlohmann::json::parse(upload.body)["size"], 2 * 1024 * 1024 + 7);
}

TEST(Devsim, CountsAndLogsWhatItReceived) {
    auto device = started();
    {
        // The inner block ends the client, and with it the connection, before the counters are
        // read.
        HttpsClient client("127.0.0.1", device->port());
        client.request("GET", "/pages/status.html", "", {{"X-Probe", "1"}});
        client.request("POST", "/upload", "12345");
    }
    // Both requests went over one kept connection: one accept and one handshake, but two requests.
    EXPECT_EQ(device->accepted(), 1u);
    EXPECT_EQ(device->handshakes(), 1u);
    EXPECT_EQ(device->requests(), 2u);
    auto log = device->request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/pages/status.html");
    EXPECT_EQ(log[0].port, device->port());
    // The pair is compared exactly, so the log has to keep the header name in the case in which it
    // was sent.
    EXPECT_NE(std::find(log[0].headers.begin(), log[0].headers.end(),
                        std::pair<std::string, std::string>{"X-Probe", "1"}),
              log[0].headers.end());
    EXPECT_EQ(log[1].body_size, 5u);
}

TEST(Devsim, KeyRotationAndRenewal) {
    auto device = started();
    auto spki = device->spki_der();
    auto cert = device->certificate_der();
    // A renewal issues a different certificate for the same public key, while a rotation replaces
    // the key itself. Code that remembers a device by its key depends on this difference.
    device->renew_certificate();
    EXPECT_EQ(device->spki_der(), spki);
    EXPECT_NE(device->certificate_der(), cert);
    device->rotate_key();
    EXPECT_NE(device->spki_der(), spki);
    device->rotate_key(devsim::KeyType::ed25519);
    EXPECT_EQ(device->key_type(), devsim::KeyType::ed25519);
}

TEST(Devsim, EveryKeyTypeCompletesAHandshake) {
    for (auto type : {devsim::KeyType::p256, devsim::KeyType::p384, devsim::KeyType::ed25519, devsim::KeyType::rsa2048,
                      devsim::KeyType::rsa1024}) {
        // Each type gets a device of its own. The 1024-bit RSA key depends on the client lowering
        // its OpenSSL security level.
        auto device = started(devsim::Options{.key = type});
        HttpsClient client("127.0.0.1", device->port());
        EXPECT_EQ(client.request("GET", "/").status, 200u) << devsim::name_of(type);
    }
}

TEST(Devsim, DownRefusesConnectionsAndUpListensOnTheSamePort) {
    auto device = started();
    // Kept from before the stop, to be compared with the port after the restart.
    const auto port = device->port();
    device->go_down();
    // The constructor itself connects, so building the client is enough to meet the refusal.
    EXPECT_THROW(HttpsClient("127.0.0.1", port), boost::system::system_error);
    device->come_up();
    EXPECT_EQ(device->port(), port);
    HttpsClient client("127.0.0.1", port);
    EXPECT_EQ(client.request("GET", "/").status, 200u);
}

TEST(Devsim, ModesForTheFailureCases) {
    auto device = started(devsim::Options{.mode = devsim::Mode::alpn_h2});
    // A client that offers only "http/1.1" cannot accept a server that insists on "h2".
    EXPECT_THROW(HttpsClient("127.0.0.1", device->port()), boost::system::system_error);
    // Only completed handshakes are counted; the one that failed over ALPN is not.
    EXPECT_EQ(device->handshakes(), 0u);
    device->set_mode(devsim::Mode::plain_http);
    HttpsClient plain("127.0.0.1", device->port(), false);
    EXPECT_EQ(plain.request("GET", "/").status, 200u);
    // The port now speaks plain HTTP, so a client that begins with a TLS handshake fails in its
    // constructor.
    EXPECT_THROW(HttpsClient("127.0.0.1", device->port()), boost::system::system_error);
}

TEST(Devsim, ListensOnIpv6LoopbackToo) {
    // Port 0 lets the system pick a free port for each address. The two may differ, so port(1)
    // asks for that of the second listener.
    auto device = started(devsim::Options{.listen = {{"127.0.0.1", 0}, {"::1", 0}}});
    HttpsClient client("::1", device->port(1));
    EXPECT_EQ(client.request("GET", "/").status, 200u);
}
