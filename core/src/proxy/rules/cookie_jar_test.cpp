/*
 * Checks the jar through store_set_cookie and jar_cookie_text: order and replacement, deletions,
 * ignored values, and the two size limits. The table-driven cases start from a fresh or copied
 * jar, so one case cannot affect the next. The last test fills a jar until newcomers are refused,
 * then tries changes against that full state.
 */
#include "proxy/rules/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace pellora::proxy {
namespace {

TEST(Jar, KeepsOneValuePerNameInTheOrderLastSet) {
    Jar jar;
    store_set_cookie(jar, "sid=1; Path=/; HttpOnly");
    store_set_cookie(jar, "theme = dark ");
    // White space around the name and around the value is trimmed, so this is stored as "theme"
    // with "dark".
    store_set_cookie(jar, "sid=2");
    EXPECT_EQ(jar, (Jar{{"theme", "dark"}, {"sid", "2"}}));
    EXPECT_EQ(jar_cookie_text(jar), "theme=dark; sid=2");
    // The first '=' ends the name, and the later ones belong to the value.
    store_set_cookie(jar, "tok=a=b=c; Secure");
    EXPECT_EQ(jar.back(), (std::pair<std::string, std::string>{"tok", "a=b=c"}));
    EXPECT_EQ(jar_cookie_text(Jar{}), "");
}

// A deletion is told from a new value by its attributes or an empty value. A Max-Age that cannot
// be read as a number, such as "soon", a lone "+" or one too large for 64 bits, does not delete,
// so the cookie is stored. The second cookie shows that a deletion leaves other names alone and
// that a replaced one moves behind them.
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
    // With no '=' in the first piece, or with a name that is empty after trimming, nothing is
    // stored or removed.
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
        // The three letters of "big" count towards the limit: 4093 + 3 is 4096 and is stored,
        // while 4094 + 3 is 4097 and is refused.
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

// A jar filled to its room by cookies of a size a browser takes: the cookies held stay, the newcomer is refused.
TEST(Jar, AFullJarRefusesTheNewcomerAndKeepsWhatItHolds) {
    Jar jar;
    store_set_cookie(jar, "sid=s1");
    store_set_cookie(jar, "theme=dark");
    // Each cookie of the flood takes 1,003 bytes of the text with its "; ": more than 64 KiB of them arrive.
    for (int i = 0; i < 70; ++i) {
        // Counting from 100 keeps the names at four characters, so the text cost is the same
        // throughout: 4 + 1 + 996 + 2 = 1003.
        store_set_cookie(jar, set_cookie_of("f" + std::to_string(100 + i), 996));
        ASSERT_LE(jar_cookie_text(jar).size(), jar_text_limit) << i;
    }
    // The two first cookies take 20 bytes with their separators, and the limit gains 2 because the
    // last cookie has none: (65533 + 2 - 20) / 1003 = 65 whole cookies. The jar then holds 67, and
    // the last one is f164.
    const std::size_t fitted = (jar_text_limit + 2 - std::string("sid=s1; theme=dark; ").size()) / 1003;
    ASSERT_EQ(jar.size(), 2 + fitted);
    EXPECT_EQ(jar[0], (std::pair<std::string, std::string>{"sid", "s1"})) << "the sign-in's cookie stays";
    EXPECT_EQ(jar[1].first, "theme");
    EXPECT_EQ(jar.back().first, "f" + std::to_string(100 + fitted - 1)) << "the later ones were refused";
    // This is 20 + 65 * 1003 - 2 = 65213 bytes, which leaves 320 free: less than another flood
    // cookie needs.
    const std::size_t full = jar_cookie_text(jar).size();
    EXPECT_GT(full + 1003, jar_text_limit) << "the jar is full";

    struct Case {
        const char* name;
        std::string set_cookie;
        std::function<void(const Jar& before, const Jar& after)> check;
    };
    const Case cases[] = {
        {"a refresh of a held name of the same size replaces it and moves it last", "sid=s2",
         [](const Jar& before, const Jar& after) {
             EXPECT_EQ(after.size(), before.size());
             EXPECT_EQ(after.back(), (std::pair<std::string, std::string>{"sid", "s2"}));
             EXPECT_EQ(after.front().first, "theme");
         }},
        {"a held cookie grown past the room is refused and keeps its value", set_cookie_of("f100", 2000),
         [](const Jar& before, const Jar& after) { EXPECT_EQ(after, before); }},
        {"the largest cookie taken is refused when it does not fit", set_cookie_of("huge", cookie_size_limit - 4),
         [](const Jar& before, const Jar& after) { EXPECT_EQ(after, before); }},
        {"a deletion still removes its cookie", "f101=x; Max-Age=0",
         [](const Jar& before, const Jar& after) {
             EXPECT_EQ(after.size(), before.size() - 1);
             EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const auto& c) { return c.first == "f101"; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Working on a copy keeps the full jar as it was, so f101 is still there for the deletion
        // after the loop.
        Jar changed = jar;
        store_set_cookie(changed, c.set_cookie);
        c.check(jar, changed);
        EXPECT_LE(jar_cookie_text(changed).size(), jar_text_limit);
    }

    // The room a deletion frees takes a newcomer of its size.
    store_set_cookie(jar, "f101=x; Max-Age=0");
    // "late" has four letters like "f101", so it costs the same 1003 bytes and the text returns to
    // its full length.
    store_set_cookie(jar, set_cookie_of("late", 996));
    EXPECT_EQ(jar.back().first, "late");
    EXPECT_EQ(jar_cookie_text(jar).size(), full);
}

}  // namespace
}  // namespace pellora::proxy
