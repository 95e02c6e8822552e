#include "os/error.hpp"
#include "os/random.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace {

using namespace pellora;

TEST(ErrorText, EndsWithTheOsErrorNumber) {
    EXPECT_EQ(os::error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os::error_text(ENOTDIR), "Not a directory (os error 20)");
    EXPECT_EQ(os::error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(Random, GivesTheCountAskedForAndDiffersBetweenCalls) {
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 64; ++i) {
        auto bytes = os::random_bytes(8);
        ASSERT_TRUE(bytes) << bytes.error();
        ASSERT_EQ(bytes->size(), 8u);
        seen.insert(*bytes);
    }
    EXPECT_EQ(seen.size(), 64u);

    auto none = os::random_bytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // More than one getrandom call can deliver at once.
    auto big = os::random_bytes(1 << 20);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 1u << 20);
}

}  // namespace
