// The lines of known_units as the pin list shows them.
#include "trust/known_units.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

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

}  // namespace
}  // namespace pellora
