// The bounded spin's rule: bytes that come within it end it at once; spins that keep ending without bytes
// are tried less and less often (after two misses in a row every second wait, then every fourth, ... up to
// every 64th), and bytes that come start the count afresh.
#include "proxy/brief_spin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using pellora::proxy::BriefSpin;
using namespace std::chrono_literals;

// A limit long enough that a spin always asks more than once: a wait that asks once went straight to the
// event loop.
constexpr auto long_limit = std::chrono::microseconds(30ms);

// Which of `count` waits spun ('s') and which did not ('.'), where bytes never come.
std::string spins_of(BriefSpin& spin, int count) {
    std::string seen;
    for (int i = 0; i < count; ++i) {
        int asks = 0;
        EXPECT_FALSE(spin.wait([&] {
            ++asks;
            return false;
        }));
        seen += asks > 1 ? 's' : '.';
    }
    return seen;
}

TEST(BriefSpin, BytesThatComeWithinTheSpinEndItAtOnce) {
    BriefSpin spin(std::chrono::seconds(10));
    int asks = 0;
    EXPECT_TRUE(spin.wait([&] { return ++asks == 3; }));
    EXPECT_EQ(asks, 3);
}

TEST(BriefSpin, SpinsThatMissAreTriedLessOftenUntilBytesCome) {
    BriefSpin spin(long_limit);
    EXPECT_EQ(spins_of(spin, 16), "ss.s...s.......s");
    // Bytes that have come (seen on the one ask of a wait that does not spin) leave the count as it is.
    EXPECT_TRUE(spin.wait([] { return true; }));
    EXPECT_EQ(spins_of(spin, 15), "..............s");
    // Bytes seen by a spin start the count afresh.
    EXPECT_EQ(spins_of(spin, 31), std::string(31, '.'));
    EXPECT_TRUE(spin.wait([] { return true; }));
    EXPECT_EQ(spins_of(spin, 4), "ss.s");
}

TEST(BriefSpin, AtMostSixtyThreeWaitsGoWithoutASpin) {
    BriefSpin spin(long_limit);
    std::string expected = "s";
    for (int skipped : {0, 1, 3, 7, 15, 31, 63, 63}) expected += std::string(skipped, '.') + "s";
    EXPECT_EQ(spins_of(spin, static_cast<int>(expected.size())), expected);
}

}  // namespace
