#include "proxy/rules/rewrite.hpp"

#include <gtest/gtest.h>

namespace pellora::proxy {
namespace {

constexpr const char* proxy_auth = "127.0.0.1:40000";
constexpr const char* router_auth = "10.0.0.1:17845";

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

TEST(Jar, KeepsOneValuePerNameInTheOrderLastSet) {
    Jar jar;
    store_set_cookie(jar, "sid=1; Path=/; HttpOnly");
    store_set_cookie(jar, "theme = dark ");
    store_set_cookie(jar, "sid=2");
    EXPECT_EQ(jar, (Jar{{"theme", "dark"}, {"sid", "2"}}));
    EXPECT_EQ(jar_cookie_text(jar), "theme=dark; sid=2");
    store_set_cookie(jar, "tok=a=b=c; Secure");
    EXPECT_EQ(jar.back(), (std::pair<std::string, std::string>{"tok", "a=b=c"}));
    EXPECT_EQ(jar_cookie_text(Jar{}), "");
}

TEST(Jar, DeletionsAndIgnoredHeaders) {
    struct Case {
        const char* header;
        bool kept;
    } cases[] = {
        {"sid=new; Max-Age=0", false},
        {"sid=new; max-age= -5 ", false},
        {"sid=new; Expires=Thu, 01 Jan 1970 00:00:00 GMT", false},
        {"sid=", false},
        {"sid=new; Max-Age=soon", true},
        {"sid=new; Max-Age=+", true},
        {"sid=new; Max-Age=99999999999999999999", true},
        {"sid=new; Max-Age=60", true},
        {"sid=new; Expires=Thu, 01 Jan 2037 00:00:00 GMT", true},
    };
    for (const auto& c : cases) {
        Jar jar{{"sid", "old"}, {"other", "1"}};
        store_set_cookie(jar, c.header);
        if (c.kept)
            EXPECT_EQ(jar, (Jar{{"other", "1"}, {"sid", "new"}})) << c.header;
        else
            EXPECT_EQ(jar, (Jar{{"other", "1"}})) << c.header;
    }
    for (const char* ignored : {"noequals; Path=/", "=value", "  =v"}) {
        Jar jar{{"sid", "old"}};
        store_set_cookie(jar, ignored);
        EXPECT_EQ(jar, (Jar{{"sid", "old"}})) << ignored;
    }
}

// A cookie "name=<size bytes>" as a device sets it.
std::string set_cookie_of(const std::string& name, std::size_t size) {
    return name + "=" + std::string(size, 'v') + "; Path=/";
}

TEST(Jar, RefusesACookieLongerThanABrowserTakesAndLeavesTheJarAsItWas) {
    struct Case {
        std::size_t value_size;
        bool stored;
    } cases[] = {{cookie_size_limit - 3, true}, {cookie_size_limit - 2, false}, {64 * 1024, false}};
    for (const auto& c : cases) {
        Jar jar{{"sid", "old"}, {"big", "1"}};
        store_set_cookie(jar, set_cookie_of("big", c.value_size));  // "big" and the value: limit - 3 + 3
        if (c.stored)
            EXPECT_EQ(jar.back().second.size(), c.value_size);
        else
            EXPECT_EQ(jar, (Jar{{"sid", "old"}, {"big", "1"}})) << c.value_size;
    }
}

TEST(Jar, TheCookiesSetLongestAgoGoFirstWhenTheJarIsFull) {
    Jar jar;
    store_set_cookie(jar, "sid=s1");
    store_set_cookie(jar, "theme=dark");
    // Each cookie of the flood takes 1,003 bytes of the text with its "; ": more than 64 KiB of them arrive.
    for (int i = 0; i < 70; ++i) {
        store_set_cookie(jar, set_cookie_of("f" + std::to_string(100 + i), 996));
        ASSERT_LE(jar_cookie_text(jar).size(), jar_text_limit) << i;
    }
    EXPECT_EQ(jar.size(), jar_text_limit / 1003);
    EXPECT_EQ(jar.back().first, "f169");
    EXPECT_EQ(jar.front().first, "f" + std::to_string(170 - jar.size()));

    // A cookie set again moves to the end and is counted once; what was set longest ago makes room for it.
    auto before = jar;
    store_set_cookie(jar, set_cookie_of(before.front().first, 2000));
    EXPECT_EQ(jar.back().first, before.front().first);
    EXPECT_EQ(jar.front().first, before[2].first);
    EXPECT_LE(jar_cookie_text(jar).size(), jar_text_limit);

    // The largest cookie taken fits an otherwise full jar by pushing the others out.
    store_set_cookie(jar, set_cookie_of("huge", cookie_size_limit - 4));
    EXPECT_EQ(jar.back().first, "huge");
    EXPECT_LE(jar_cookie_text(jar).size(), jar_text_limit);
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
    EXPECT_EQ(out, (HeaderList{{"content-type", "text/html"},
                               {"Location", "http://127.0.0.1:40000/home"},
                               {"x-other", "1"}}));
    EXPECT_EQ(jar, (Jar{{"sid", "def"}}));

    Jar untouched{{"a", "1"}};
    rewrite_response(proxy_auth, router_auth, {{"x", "y"}}, untouched);
    EXPECT_EQ(untouched, (Jar{{"a", "1"}}));
}

}  // namespace
}  // namespace pellora::proxy
