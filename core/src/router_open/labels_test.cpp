/*
 * Checks that building a window label and cutting it back to its session agree, with fixed
 * examples for each direction and one round trip through all three functions.
 */
#include "router_open/labels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace pellora::router_open {
namespace {

TEST(SessionLabel, PartBeforeTheFirstMark) {
    struct Case {
        std::string_view label, session;
    };
    // A lone "_" is no mark, so "router-1_" stays whole, while "_w1" has nothing before its mark
    // and gives an empty session.
    for (const Case& c : {Case{"main", "main"}, Case{"router-3", "router-3"}, Case{"router-3_w2", "router-3"},
                          Case{"router-12_w10", "router-12"}, Case{"_w1", ""}, Case{"router-1_w2_w3", "router-1"},
                          Case{"", ""}, Case{"router-1_", "router-1_"}}) {
        EXPECT_EQ(session_label_of(c.label), c.session) << c.label;
    }
}

TEST(SessionLabel, ExtraWindowsAndRouterWindows) {
    EXPECT_EQ(extra_window_label("router-3", 1), "router-3_w1");
    EXPECT_EQ(extra_window_label("router-3", 10), "router-3_w10");
    // The largest 32-bit number is written out in full and unsigned.
    EXPECT_EQ(extra_window_label("router-1", std::numeric_limits<std::uint32_t>::max()), "router-1_w4294967295");
    EXPECT_EQ(router_window_label(1), "router-1");
    EXPECT_EQ(router_window_label(42), "router-42");
    // A further window's label leads back to its session.
    EXPECT_EQ(session_label_of(extra_window_label(router_window_label(7), 2)), "router-7");
}

}  // namespace
}  // namespace pellora::router_open
