/*
 * Tests the way back from device to window with fixed authorities and no network: first redirect
 * targets alone, then a whole header list together with the jar it fills.
 */
#include "proxy/rules/rewrite.hpp"

#include <gtest/gtest.h>

namespace pellora::proxy {
namespace {

constexpr const char* proxy_auth = "127.0.0.1:40000";
constexpr const char* router_auth = "10.0.0.1:17845";

// The cases cover both schemes, letter case, outer blanks, and a missing path, which becomes "/"
// only when nothing at all follows the authority. Port 178450 begins with the device's 17845 and
// must still count as another address.
TEST(Location, IsPointedAtTheProxyOnlyWhenItNamesTheDevice) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://10.0.0.1:17845/status?x=1", "http://127.0.0.1:40000/status?x=1"},
        {"http://10.0.0.1:17845/a#f", "http://127.0.0.1:40000/a#f"},
        {"  https://10.0.0.1:17845  ", "http://127.0.0.1:40000/"},
        {"HTTPS://10.0.0.1:17845?q", "http://127.0.0.1:40000?q"},
        {"https://10.0.0.1:178450/x", "https://10.0.0.1:178450/x"},
        {" /relative/path ", "/relative/path"},
        {"https://example.com/", "https://example.com/"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_location(c.in, proxy_auth, router_auth), c.out) << c.in;
}

TEST(RewriteResponse, DropsHopHeadersAndStrictTransportAndKeepsCookiesInside) {
    Jar jar;
    HeaderList in = {{"content-type", "text/html"},
                     {"connection", "keep-alive, X-Private"},
                     {"x-private", "secret"},
                     {"keep-alive", "timeout=5"},
                     {"strict-transport-security", "max-age=600"},
                     {"set-cookie", "sid=abc; HttpOnly"},
                     {"set-cookie", "sid=def"},
                     {"Location", "https://10.0.0.1:17845/home"},
                     {"transfer-encoding", "chunked"},
                     {"x-other", "1"}};
    auto out = rewrite_response(proxy_auth, router_auth, in, jar);
    // x-private is gone because the Connection header names it, and Location keeps its capital
    // letter, since names are lowered only for comparing.
    EXPECT_EQ(out, (HeaderList{{"content-type", "text/html"},
                               {"Location", "http://127.0.0.1:40000/home"},
                               {"x-other", "1"}}));
    EXPECT_EQ(jar, (Jar{{"sid", "def"}}));

    // An answer without Set-Cookie must leave the cookies already in the jar alone.
    Jar untouched{{"a", "1"}};
    rewrite_response(proxy_auth, router_auth, {{"x", "y"}}, untouched);
    EXPECT_EQ(untouched, (Jar{{"a", "1"}}));
}

}  // namespace
}  // namespace pellora::proxy
