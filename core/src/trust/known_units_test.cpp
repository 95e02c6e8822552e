// The lines of known_units as the pin list shows them.
#include "trust/known_units.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "store/atomic_write.hpp"

namespace pellora {
namespace {

TEST(ReadKnownUnits, FirstTwoWordsOfEveryLineInFileOrder) {
    testkit::TempDir dir;
    testkit::write_file(dir / "known_units",
                        "S1 key1\r\n\n  S2\tkey2 extra words\nlonely\nS1\u3000key3\u00a0\nS3 key4");
    EXPECT_EQ(read_known_units(dir / "known_units"),
              (KnownUnits{{"S1", "key1"}, {"S2", "key2"}, {"S1", "key3"}, {"S3", "key4"}}));
}

TEST(ReadKnownUnits, MissingUnreadableOrNotUtf8GivesNothing) {
    testkit::TempDir dir;
    EXPECT_TRUE(read_known_units(dir / "known_units").empty());
    std::filesystem::create_directory(dir / "folder");
    EXPECT_TRUE(read_known_units(dir / "folder").empty());
    testkit::write_file(dir / "latin1", "S1 key\nS2 k\xe9y\n");
    EXPECT_TRUE(read_known_units(dir / "latin1").empty());
}

TEST(ForgetKnownUnit, RemovesTheSerialsLinesAndKeepsTheOthersInOrder) {
    struct Case {
        const char* what;
        const char* before;
        bool written;
        const char* after;
    };
    for (const Case& c : {
             Case{"the other lines stay, the file ends with a line break", "S1 key1\r\nS2 key2\n\nS3 key3 more", true,
                  "S1 key1\n\nS3 key3 more\n"},
             Case{"every line of the serial goes", "S2 a\n  S2\tb\nS1 c\n", true, "S1 c\n"},
             Case{"the only line: an empty file", "S2 key2\n", true, ""},
             Case{"a serial only as a second word, or inside a word, stays", "S1 S2\nS20 key\n", false,
                  "S1 S2\nS20 key\n"},
         }) {
        testkit::TempDir dir;
        testkit::write_file(dir / "known_units", c.before);
        auto forgot = forget_known_unit(dir / "known_units", "S2");
        ASSERT_TRUE(forgot.ok()) << c.what;
        EXPECT_EQ(*forgot, c.written) << c.what;
        EXPECT_EQ(testkit::read_file(dir / "known_units"), c.after) << c.what;
    }
}

TEST(ForgetKnownUnit, NothingToReadNothingWritten) {
    testkit::TempDir dir;
    auto missing = forget_known_unit(dir / "known_units", "S1");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(std::filesystem::exists(dir / "known_units"));
    testkit::write_file(dir / "known_units", "S1 k\xe9y\n");
    auto latin1 = forget_known_unit(dir / "known_units", "S1");
    ASSERT_TRUE(latin1.ok());
    EXPECT_FALSE(*latin1);
    EXPECT_EQ(testkit::read_file(dir / "known_units"), "S1 k\xe9y\n");
}

TEST(ForgetKnownUnit, AFailedWriteLeavesTheFileAsItWas) {
    testkit::TempDir dir;
    testkit::write_file(dir / "known_units", "S1 key1\nS2 key2\n");
    // A folder where the temporary file must go: the write cannot be made, even as root.
    std::filesystem::create_directory(store::temporary_path(dir / "known_units"));
    auto forgot = forget_known_unit(dir / "known_units", "S1");
    ASSERT_FALSE(forgot.ok());
    EXPECT_TRUE(forgot.error().starts_with("cannot ")) << forgot.error();
    EXPECT_EQ(testkit::read_file(dir / "known_units"), "S1 key1\nS2 key2\n");
}

}  // namespace
}  // namespace pellora
