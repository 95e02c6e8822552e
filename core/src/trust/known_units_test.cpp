// The lines of known_units as the pin list shows them.
#include "trust/known_units.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "said/said.hpp"
#include "store/atomic_write.hpp"

#include <thread>
#include <vector>

namespace pellora::trust {
namespace {

// Six lines give four pairs, and the serial S1 keeps both of its keys.
TEST(ReadKnownUnits, FirstTwoWordsOfEveryLineInFileOrder) {
    testkit::TempDir dir;
    // The lines cover a CR LF ending, an empty line, leading spaces with a tab, a line of one
    // word, and a last line with no ending. U+3000 and U+00A0 take several bytes in UTF-8 and must
    // still split words, or "key3" would keep a trailing space.
    testkit::write_file(dir / "known_units",
                        "S1 key1\r\n\n  S2\tkey2 extra words\nlonely\nS1\u3000key3\u00a0\nS3 key4");
    EXPECT_EQ(read_known_units(dir / "known_units"),
              (KnownUnits{{"S1", "key1"}, {"S2", "key2"}, {"S1", "key3"}, {"S3", "key4"}}));
}

// The reader has no way to report a failure: all three cases look like a file without pairs.
TEST(ReadKnownUnits, MissingUnreadableOrNotUtf8GivesNothing) {
    testkit::TempDir dir;
    EXPECT_TRUE(read_known_units(dir / "known_units").empty());
    // A folder at the path exists but cannot be read as a file.
    std::filesystem::create_directory(dir / "folder");
    EXPECT_TRUE(read_known_units(dir / "folder").empty());
    // The byte E9 opens a sequence of three bytes in UTF-8 and "y" cannot continue it. The check
    // is on the whole text, so the valid first line is lost with the second.
    testkit::write_file(dir / "latin1", "S1 key\nS2 k\xe9y\n");
    EXPECT_TRUE(read_known_units(dir / "latin1").empty());
}

// Each case forgets "S2" and compares both the answer and the exact bytes left in the file.
TEST(ForgetKnownUnit, RemovesTheSerialsLinesAndKeepsTheOthersInOrder) {
    struct Case {
        const char* what;
        const char* before;
        bool written;
        const char* after;
    };
    // The case with two empty lines first, step by step: the first empty line leaves the kept text
    // empty, the second makes it "\n", "B K2" makes it "\n\nB K2", and the closing line break ends
    // it. The source had no line break after "B K2"; the rewritten file has one.
    for (const Case& c : {
             Case{"the other lines stay, the file ends with a line break", "S1 key1\r\nS2 key2\n\nS3 key3 more", true,
                  "S1 key1\n\nS3 key3 more\n"},
             Case{"every line of the serial goes", "S2 a\n  S2\tb\nS1 c\n", true, "S1 c\n"},
             Case{"the only line: an empty file", "S2 key2\n", true, ""},
             Case{"an empty line kept first stays a line of its own", "S2 K1\n\nB K2\n", true, "\nB K2\n"},
             Case{"only empty lines kept", "S2 K1\n\n", true, ""},
             Case{"two empty lines kept first", "\n\nS2 K1\nB K2", true, "\n\nB K2\n"},
             Case{"a serial only as a second word, or inside a word, stays", "S1 S2\nS20 key\n", false,
                  "S1 S2\nS20 key\n"},
         }) {
        testkit::TempDir dir;
        testkit::write_file(dir / "known_units", c.before);
        auto forgot = forget_known_unit(dir / "known_units", "S2");
        ASSERT_TRUE(forgot.ok()) << c.what;
        EXPECT_EQ(*forgot, c.written) << c.what;
        // Where nothing is forgotten, `after` equals `before`: the file is not rewritten.
        EXPECT_EQ(testkit::read_file(dir / "known_units"), c.after) << c.what;
    }
}

// Both cases are a success holding false, not a failure, which is why ok() and the value are
// checked apart.
TEST(ForgetKnownUnit, NothingToReadNothingWritten) {
    testkit::TempDir dir;
    auto missing = forget_known_unit(dir / "known_units", "S1");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    // Forgetting must not leave an empty file behind where there was none.
    EXPECT_FALSE(std::filesystem::exists(dir / "known_units"));
    testkit::write_file(dir / "known_units", "S1 k\xe9y\n");
    // The line does begin with S1, but text that is not UTF-8 is not split into lines at all, so
    // nothing matches and the bytes stay.
    auto latin1 = forget_known_unit(dir / "known_units", "S1");
    ASSERT_TRUE(latin1.ok());
    EXPECT_FALSE(*latin1);
    EXPECT_EQ(testkit::read_file(dir / "known_units"), "S1 k\xe9y\n");
}

// The serial is found and the new text built before the write fails, so this reaches the last step
// of the change.
TEST(ForgetKnownUnit, AFailedWriteLeavesTheFileAsItWas) {
    testkit::TempDir dir;
    testkit::write_file(dir / "known_units", "S1 key1\nS2 key2\n");
    // A folder where the temporary file must go: the write cannot be made, even as root.
    std::filesystem::create_directory(store::temporary_path(dir / "known_units"));
    auto forgot = forget_known_unit(dir / "known_units", "S1");
    ASSERT_FALSE(forgot.ok());
    // Only the start of the message is checked; the rest is left open here.
    EXPECT_TRUE(forgot.error().starts_with("cannot ")) << forgot.error();
    EXPECT_EQ(testkit::read_file(dir / "known_units"), "S1 key1\nS2 key2\n");
}

// Compares whole files, so a lost line break or a changed older line shows up as well as a missing
// key.
TEST(AddKnownUnit, TheLineLandsOnALineOfItsOwn) {
    using Kind = UnitKeyAdded::Kind;
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {"a missing file is created with the one line", std::nullopt, "SN1 KEY1=\n"},
        {"an empty file", "", "SN1 KEY1=\n"},
        {"a last line without its line end gets one", "S0 K0", "S0 K0\nSN1 KEY1=\n"},
        {"lines ended by CR LF stay as they are", "S0 K0\r\n", "S0 K0\r\nSN1 KEY1=\n"},
        {"a line of the serial alone is no key of it", "SN1\n", "SN1\nSN1 KEY1=\n"},
    };
    for (const auto& c : cases) {
        testkit::TempDir dir;
        // Without a value no file is made, which differs from the case of an existing empty file.
        if (c.before) testkit::write_file(dir / "known_units", *c.before);
        auto added = add_known_unit(dir / "known_units", "SN1", "KEY1=");
        ASSERT_TRUE(added) << c.what << ": " << added.error();
        EXPECT_EQ(added->kind, Kind::added) << c.what;
        EXPECT_EQ(testkit::read_file(dir / "known_units"), c.after) << c.what;
    }
}

// Neither the same key nor another one adds a line, and the caller learns which of the two it met.
TEST(AddKnownUnit, ASerialAlreadyNamedIsNotWrittenAgain) {
    using Kind = UnitKeyAdded::Kind;
    testkit::TempDir dir;
    // SN1 stands here twice with different keys, so the answers show which line is used.
    const std::string text = "S0 K0\nSN1 KEY1=\nSN1 KEY2=\n";
    testkit::write_file(dir / "known_units", text);
    // KEY1= is on the first SN1 line, so it counts as trusted. KEY2= stands in the file too, but
    // only on the second, and is answered as another key.
    EXPECT_EQ(*add_known_unit(dir / "known_units", "SN1", "KEY1="), (UnitKeyAdded{Kind::already_trusted, {}}));
    // The first line of the serial decides; a key written without its "=" is another key.
    EXPECT_EQ(*add_known_unit(dir / "known_units", "SN1", "KEY2="), (UnitKeyAdded{Kind::other_key, "KEY1="}));
    EXPECT_EQ(*add_known_unit(dir / "known_units", "SN1", "KEY1"), (UnitKeyAdded{Kind::other_key, "KEY1="}));
    EXPECT_EQ(testkit::read_file(dir / "known_units"), text);
}

// Covers two ways to refuse: text that was read but is not UTF-8, and a read that fails.
TEST(AddKnownUnit, AFileThatCannotBeReadIsNeverReplaced) {
    testkit::TempDir dir;
    testkit::write_file(dir / "known_units", "S1 k\xe9y\n");
    auto latin1 = add_known_unit(dir / "known_units", "SN1", "KEY1=");
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error(),
              "cannot add a device key to " + (dir / "known_units").string() + ": it is not UTF-8 text");
    EXPECT_EQ(testkit::read_file(dir / "known_units"), "S1 k\xe9y\n");

    // A folder where the file should be cannot be read either, even as root.
    std::filesystem::create_directory(dir / "folder");
    // Here the failure of the read itself is passed on, so the message speaks of reading, not of
    // adding a device key.
    auto folder = add_known_unit(dir / "folder", "SN1", "KEY1=");
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("cannot read " + (dir / "folder").string())) << folder.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

// A line that would make the file longer than it is read is refused, and the file stays as it was.
TEST(AddKnownUnit, NoLineMakesTheFileLongerThanItIsRead) {
    testkit::TempDir dir;
    // The line takes 3 + (16777216 - 8) + 1 = 16777212 bytes, 4 below the limit, so it can still
    // be read. "SN2 KEY2=\n" needs 10 more and would end 6 past the limit.
    const std::string lines = "S1 " + std::string(most_file_bytes - 8, 'k') + "\n";
    testkit::write_file(dir / "known_units", lines);
    auto added = add_known_unit(dir / "known_units", "SN2", "KEY2=");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(),
              "cannot write " + (dir / "known_units").string() + ": " + std::string(said::past_read_limit));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of almost 16 MiB.
    EXPECT_TRUE(testkit::read_file(dir / "known_units") == lines);
    EXPECT_EQ(read_known_units(dir / "known_units").size(), 1u);
}

// Without the lock, two adders could read the same text and the later write would drop the line of
// the earlier one.
TEST(AddKnownUnit, AddersAtTheSameTimeLoseNoLine) {
    testkit::TempDir dir;
    std::vector<std::thread> adders;
    // Eight threads add ten serials each, all different, so 80 pairs must be there at the end.
    // Every call has to succeed although the others want the same lock.
    for (int t = 0; t < 8; ++t) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string serial = "S" + std::to_string(t) + "x" + std::to_string(i);
                EXPECT_TRUE(add_known_unit(dir / "known_units", serial, "K" + serial));
                // This checks that the call succeeded, not the bool it holds: no line names
                // "nobody", so the value is false. It runs for i = 0, 3, 6 and 9, mixing forgets
                // in among the adds.
                if (i % 3 == 0) { EXPECT_TRUE(forget_known_unit(dir / "known_units", "nobody")); }
            }
        });
    }
    for (auto& adder : adders) adder.join();
    EXPECT_EQ(read_known_units(dir / "known_units").size(), 80u);
}

}  // namespace
}  // namespace pellora::trust
