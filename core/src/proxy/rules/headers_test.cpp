/*
 * Pins down the rules for headers in both directions of use: building the list and naming
 * hop-by-hop headers, then reading targets, checking entry, host and cookie, choosing a body mode,
 * and producing the list sent to the device. The tests call plain functions with literal header
 * lists and share no changing state. Many pairs of cases differ in one detail, such as a trailing
 * blank or one byte of length, to mark where a rule turns.
 */
#include "proxy/rules/header_list.hpp"
#include "proxy/rules/request_checks.hpp"

#include <gtest/gtest.h>

namespace pellora::proxy {
namespace {

constexpr const char* proxy_auth = "127.0.0.1:40000";
constexpr const char* router_auth = "10.0.0.1:17845";
const std::string token(64, 'a');

TEST(HeaderList, GroupsNamesLowersThemAndLeavesOutUnlistableValues) {
    // The two bytes after "caf" lie outside visible ASCII, so X-Bin is dropped whole, while the
    // tab in X-Tab is allowed. The second Accept moves up to join the first.
    auto list = make_header_list(
        {{"Host", "a"}, {"Accept", "x"}, {"X-Bin", "caf\xC3\xA9"}, {"ACCEPT", "y"}, {"X-Tab", "a\tb"}});
    EXPECT_EQ(list, (HeaderList{{"host", "a"}, {"accept", "x"}, {"accept", "y"}, {"x-tab", "a\tb"}}));
}

TEST(HopHeaders, ConnectionNamesBecomeHopByHop) {
    // The blank piece between the commas gives no name, and the second Connection header adds to
    // the names of the first.
    HeaderList h = {{"Connection", " Keep-Alive , ,X-Custom "}, {"connection", "close"}};
    auto extra = strip_hop_headers(h);
    EXPECT_EQ(extra, (std::vector<std::string>{"keep-alive", "x-custom", "close"}));
    EXPECT_TRUE(is_hop_header("X-CUSTOM", extra));
    EXPECT_TRUE(is_hop_header("TE", {}));
    EXPECT_TRUE(is_hop_header("Proxy-Authorization", {}));
    EXPECT_FALSE(is_hop_header("x-other", extra));
    EXPECT_TRUE(strip_hop_headers({{"x", "y"}}).empty());
}

// An absolute target loses its scheme and authority, and one with no path, or "*", becomes "/".
// is_api_path is a plain prefix test, so "/apix" counts as well, and wants_html is case-sensitive.
TEST(Target, OriginFormPathAndQuery) {
    EXPECT_EQ(origin_form("/a/b?c=d"), "/a/b?c=d");
    EXPECT_EQ(origin_form("http://127.0.0.1:40000/x?y"), "/x?y");
    EXPECT_EQ(origin_form("http://127.0.0.1:40000"), "/");
    EXPECT_EQ(origin_form("*"), "/");
    EXPECT_EQ(path_of("/a/b?c=d"), "/a/b");
    EXPECT_EQ(query_of("/a/b?c=d"), "c=d");
    EXPECT_EQ(query_of("/a/b"), "");
    EXPECT_TRUE(is_api_path("/api"));
    EXPECT_TRUE(is_api_path("/apix"));
    EXPECT_FALSE(is_api_path("/ap"));
    EXPECT_TRUE(wants_html({{"accept", "text/html,*/*"}}));
    EXPECT_FALSE(wants_html({{"accept", "TEXT/HTML"}}));
}

TEST(Entry, TokenAndHost) {
    EXPECT_EQ(entry_token("x=1&t=abc&t=def"), "abc");
    // The first "t" decides even when it is empty; the search does not go on to "zz".
    EXPECT_EQ(entry_token("t=&t=zz"), "");
    EXPECT_EQ(entry_token("a=1&tt=2&t=zz"), "zz");
    // The query is not percent-decoded before it is split, so "%3D" does not act as '='.
    EXPECT_EQ(entry_token("t%3Dabc"), "");
    EXPECT_EQ(entry_token(""), "");
    EXPECT_TRUE(entry_host_matches({{"host", "127.0.0.1:40000"}}, proxy_auth));
    // The entry check compares the host exactly, so a trailing blank fails here, whereas
    // host_matches trims blanks and tabs.
    EXPECT_FALSE(entry_host_matches({{"host", "127.0.0.1:40000 "}}, proxy_auth));
    EXPECT_FALSE(entry_host_matches({{"host", "localhost:40000"}}, proxy_auth));
    EXPECT_TRUE(constant_time_equal(token, token));
    EXPECT_FALSE(constant_time_equal(token, token.substr(1)));
    // The length is the same and the difference is in the last byte, so the comparison has to
    // reach the end.
    EXPECT_FALSE(constant_time_equal(token, std::string(63, 'a') + "b"));
}

TEST(Checks, HostMustBeOneAndTheProxys) {
    EXPECT_TRUE(host_matches({{"host", " 127.0.0.1:40000\t"}}, proxy_auth));
    // Two Host headers are refused even though both hold the right value.
    EXPECT_FALSE(host_matches({{"host", proxy_auth}, {"host", proxy_auth}}, proxy_auth));
    EXPECT_FALSE(host_matches({}, proxy_auth));
    EXPECT_FALSE(host_matches({{"host", "127.0.0.1:40001"}}, proxy_auth));
}

TEST(Checks, SessionCookieAmongOthers) {
    const std::string name = "app_gate_40000";
    // Pieces without '=' are passed over, and blanks around the name and the value are trimmed;
    // the name itself must match in case.
    EXPECT_TRUE(gate_cookie_present({{"cookie", "a=1; junk;  app_gate_40000 = " + token + " ; b=2"}}, name, token));
    EXPECT_TRUE(gate_cookie_present({{"cookie", "a=1"}, {"cookie", "app_gate_40000=" + token}}, name, token));
    EXPECT_FALSE(gate_cookie_present({{"cookie", "APP_GATE_40000=" + token}}, name, token));
    EXPECT_FALSE(gate_cookie_present({{"cookie", "app_gate_40000=" + token + "x"}}, name, token));
    EXPECT_FALSE(gate_cookie_present({}, name, token));
}

// A length up to 1048576 is buffered and one more is streamed. A leading '+' is accepted, but a
// length with other characters or too many digits counts as no body, the same as having no length
// at all. A transfer coding is buffered without any length.
TEST(Body, ModeByLengthAndCoding) {
    struct Case {
        HeaderList headers;
        BodyMode mode;
    } cases[] = {
        {{{"transfer-encoding", "chunked"}}, BodyMode::buffered},
        {{{"content-length", "1048576"}}, BodyMode::buffered},
        {{{"content-length", "+1048577"}}, BodyMode::streamed},
        {{{"content-length", "0"}}, BodyMode::buffered},
        {{{"content-length", "12a"}}, BodyMode::none},
        {{{"content-length", "99999999999999999999999"}}, BodyMode::none},
        {{}, BodyMode::none},
    };
    for (const auto& c : cases) EXPECT_EQ(body_mode_of(c.headers), c.mode);
}

// Host comes first with the device's authority, the other headers keep their order, and the jar's
// cookies come last. The window's own cookie, the fixed hop-by-hop headers and x-hop, which
// Connection names, are left out. Origin is recognised despite its blanks and upper-case scheme,
// and is rewritten to https like the referer.
TEST(Forward, ExactHeaderListForTheDevice) {
    HeaderList in = {{"host", proxy_auth},
                     {"user-agent", "Web"},
                     {"connection", "keep-alive, x-hop"},
                     {"x-hop", "1"},
                     {"te", "trailers"},
                     {"cookie", "app_gate_40000=" + token},
                     {"referer", "http://127.0.0.1:40000/page?q=1"},
                     {"origin", " HTTP://127.0.0.1:40000 "},
                     {"accept", "*/*"}};
    auto out = forward_headers(in, proxy_auth, router_auth, "sid=abc; lang=en");
    // The header list is compared only once the request is known not to be cross-origin.
    ASSERT_FALSE(out.cross_origin);
    EXPECT_EQ(out.headers, (HeaderList{{"host", router_auth},
                                       {"user-agent", "Web"},
                                       {"referer", "https://10.0.0.1:17845/page?q=1"},
                                       {"origin", "https://10.0.0.1:17845"},
                                       {"accept", "*/*"},
                                       {"cookie", "sid=abc; lang=en"}}));
}

TEST(Forward, RefererFromElsewhereIsNotSentAndForeignOriginsAreRefused) {
    // The first referer begins with the proxy's whole authority but has one more digit in its
    // port, so a bare prefix match would wrongly accept it. The last differs in its scheme alone.
    for (const char* referer : {"http://127.0.0.1:400001/", "http://evil.example/", "https://127.0.0.1:40000/"}) {
        // With an empty cookie text no Cookie header is added at all.
        auto out = forward_headers({{"referer", referer}}, proxy_auth, router_auth, "");
        EXPECT_EQ(out.headers, (HeaderList{{"host", router_auth}})) << referer;
    }
    for (const char* origin : {"null", "http://localhost:40000", "http://127.0.0.1:40001", ""}) {
        // An Origin header that is present but empty is refused, while a request without one, as
        // below, is not cross-origin.
        EXPECT_TRUE(forward_headers({{"origin", origin}}, proxy_auth, router_auth, "").cross_origin) << origin;
    }
    EXPECT_FALSE(forward_headers({{"accept", "*/*"}}, proxy_auth, router_auth, "").cross_origin);
}

}  // namespace
}  // namespace pellora::proxy
