/*
 * Pins down how settings are read, changed and written, down to exact bytes and error texts. The
 * file tests put text into a temporary folder, read it with read_settings and compare the record
 * or the whole message. The in-memory tests call the remember and merge functions directly. The
 * last two decode an already parsed value, where errors carry no position, and let several threads
 * write one target at once.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "testkit/testkit.hpp"

namespace pellora::settings {
namespace {

namespace fs = std::filesystem;

// The exact text of a default record: two spaces of indent, empty maps on one line and no line
// break after the last brace.
const std::string defaults_text =
    "{\n"
    "  \"default_store\": \"credman\",\n"
    "  \"update_url\": \"\",\n"
    "  \"last_ports\": {},\n"
    "  \"windows\": {},\n"
    "  \"update_checked\": 0,\n"
    "  \"check_at_start\": true\n"
    "}";

TEST(ReadSettings, AMissingFileGivesTheDefaultsAndCreatesNothing) {
    testkit::TempDir dir;
    // In the second path the folder is absent as well, which must count as a missing file and not
    // as a failed read.
    for (auto path : {dir / "settings.json", dir / "missing" / "settings.json"}) {
        auto settings = read_settings(path);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(*settings, Settings{});
        EXPECT_EQ(settings->default_store, book::Store::credman);
        EXPECT_TRUE(settings->check_at_start);
        EXPECT_EQ(settings->update_checked, 0u);
    }
    // Checked after both reads, so neither the file nor the missing folder was made on the way.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteSettings, TheDefaultsAreEightLinesOf138Bytes) {
    EXPECT_EQ(settings_text(Settings{}), defaults_text);
    EXPECT_EQ(defaults_text.size(), 138u);
    testkit::TempDir dir;
    ASSERT_TRUE(write_settings(dir / "settings.json", Settings{}));
    EXPECT_EQ(testkit::read_file(dir / "settings.json"), defaults_text);
}

TEST(ReadSettings, TheGoldenFileRoundTripsByteForByte) {
    testkit::TempDir dir;
    auto golden = testkit::read_file(testkit::source_dir() / "core/src/settings/testdata/settings-full.json");
    testkit::write_file(dir / "settings.json", golden);
    auto settings = read_settings(dir / "settings.json");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->default_store, book::Store::vault);
    // Values at the edges of their types: x may be negative, w is the largest 32-bit unsigned
    // number, and the update_checked below is the largest 64-bit one. A detour through a floating
    // point number would lose the last digits of the latter.
    EXPECT_EQ(settings->windows.at("key:AB:CD"), (Place{-1280, 6, 4294967295u, 0}));
    EXPECT_EQ(settings->update_checked, 18446744073709551615ull);
    ASSERT_TRUE(write_settings(dir / "settings.json", *settings));
    // Equal bytes need the member order, the indentation and the form of the numbers to match the
    // golden file, not just the values.
    EXPECT_EQ(testkit::read_file(dir / "settings.json"), golden);
}

TEST(ReadSettings, AcceptedForms) {
    testkit::TempDir dir;
    auto path = dir / "settings.json";
    struct Case {
        std::string file;
        Settings expected;
    };
    Settings vault;
    vault.default_store = book::Store::vault;
    Settings later_place;
    later_place.windows["k"] = Place{5, 6, 7, 8};
    // Reading does not lower the host name, unlike remember_port, so the key stays as it was
    // written.
    Settings upper;
    upper.last_ports["Router.LAN"] = 443;
    // Unknown keys are skipped at both levels, and an array may stop early, leaving the later
    // fields at their defaults. A store may also be an object with its word as the key and null as
    // the value. A key repeated inside the windows map is no error: the later place, 5 to 8,
    // replaces 1 to 4. A repeated field of the record itself is refused, as the damage cases show.
    std::vector<Case> cases = {
        {"{}", Settings{}},
        {R"({"note":[1,{"deep":null}],"default_store":"vault"})", vault},
        {R"(["vault"])", vault},
        {R"({"default_store":{"vault":null}})", vault},
        {R"({"windows":{"k":{"x":1,"y":2,"w":3,"h":4},"k":[5,6,7,8]}})", later_place},
        {R"({"windows":{"k":{"x":5,"y":6,"w":7,"h":8,"z":"skipped"}}})", later_place},
        {R"({"last_ports":{"Router.LAN":443}})", upper},
    };
    for (const auto& c : cases) {
        testkit::write_file(path, c.file);
        auto settings = read_settings(path);
        ASSERT_TRUE(settings) << c.file << ": " << settings.error();
        EXPECT_EQ(*settings, c.expected) << c.file;
    }
    // The unknown key is gone and the array form becomes the object form at the next write.
    testkit::write_file(path, R"({"note":1,"default_store":"vault"})");
    ASSERT_TRUE(write_settings(path, *read_settings(path)));
    EXPECT_EQ(testkit::read_file(path).find("note"), std::string::npos);
}

TEST(ReadSettings, DamageIsReportedWithTheReadersDescription) {
    testkit::TempDir dir;
    auto path = dir / "settings.json";
    struct Case {
        std::string file;
        std::string description;
    };
    // Columns count from 1 and mark where the reader stopped. In the 65536 case the number fills
    // columns 20 to 24, so the error is at its last digit. A missing field is noticed at the
    // closing brace of its place, and the first one in field order is named: with both y and w
    // absent, the message says y. An array that is too long fails at its first extra element,
    // column 26 for the fifth number of a place.
    std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({"windows":{},"windows":{}})", "duplicate field `windows` at line 1 column 23"},
        {R"({"last_ports":{"a":65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        {R"({"last_ports":{"a":-1}})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"windows":{"k":{"x":0,"y":0,"w":-1,"h":0}}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 35"},
        {R"({"windows":{"k":{"x":2147483648,"y":0,"w":0,"h":0}}})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 31"},
        {R"({"update_checked":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {R"({"update_checked":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
        {R"({"check_at_start":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 24"},
        {R"({"windows":{"k":{"x":0,"y":0,"w":0}}})", "missing field `h` at line 1 column 35"},
        {R"({"windows":{"k":{"x":0,"h":0}}})", "missing field `y` at line 1 column 29"},
        {R"({"windows":{"k":[1,2,3]}})", "invalid length 3, expected struct Place with 4 elements at line 1 column 23"},
        {R"({"windows":{"k":[1,2,3,4,5]}})", "trailing characters at line 1 column 26"},
        {R"(["credman","",{},{},0,true,1])", "trailing characters at line 1 column 28"},
        {R"({"update_url":null})", "invalid type: null, expected a string at line 1 column 18"},
        {"{} x", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        testkit::write_file(path, c.file);
        auto settings = read_settings(path);
        ASSERT_FALSE(settings) << c.file;
        // The whole message is compared, so a change in the wording or the position of a reader
        // error fails here.
        EXPECT_EQ(settings.error(), path.string() + " is damaged (" + c.description + ")") << c.file;
    }
}

TEST(ReadSettings, ANestingDeeperThan128IsDamaged) {
    testkit::TempDir dir;
    auto path = dir / "settings.json";
    // The object and 200 arrays make 201 levels. The key x is unknown, so the limit must also hold
    // inside values that are skipped.
    testkit::write_file(path, "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}");
    auto settings = read_settings(path);
    ASSERT_FALSE(settings);
    EXPECT_NE(settings.error().find("recursion limit exceeded"), std::string::npos) << settings.error();
}

TEST(RememberPort, KeysAreTheHostInAsciiLowerCase) {
    Settings settings;
    EXPECT_TRUE(remember_port(settings, "Router.LAN", 443));
    EXPECT_FALSE(remember_port(settings, "router.lan", 443));
    // A new port for a known host replaces the old one, which is why one entry is left with 17845.
    EXPECT_TRUE(remember_port(settings, "router.lan", 17845));
    ASSERT_EQ(settings.last_ports.size(), 1u);
    EXPECT_EQ(settings.last_ports.at("router.lan"), 17845);
    EXPECT_TRUE(remember_port(settings, "ROUTER-Ä", 1));  // only A-Z fold
    EXPECT_EQ(settings.last_ports.count("router-Ä"), 1u);

    // The hosts go in with b first, so the order in the text comes from the map's sorting and not
    // from the order of the calls.
    Settings order;
    remember_port(order, "router-b", 1);
    remember_port(order, "Router-A", 2);
    auto text = settings_text(order);
    EXPECT_LT(text.find("router-a"), text.find("router-b"));

    // A mixed-case key, as a hand-edited file can hold, is not matched by the lowered lookup. The
    // call adds router.lan beside it, and two entries remain.
    Settings hand_written;
    hand_written.last_ports["Router.LAN"] = 443;
    EXPECT_TRUE(remember_port(hand_written, "Router.LAN", 443));
    EXPECT_EQ(hand_written.last_ports.size(), 2u);
}

TEST(RememberPlace, OnlyADifferentPlaceIsAChange) {
    Settings settings;
    EXPECT_TRUE(remember_place(settings, "key:AA", Place{1, 2, 3, 4}));
    EXPECT_FALSE(remember_place(settings, "key:AA", Place{1, 2, 3, 4}));
    // One differing field, h going from 4 to 5, is enough to count as a change.
    EXPECT_TRUE(remember_place(settings, "key:AA", Place{1, 2, 3, 5}));
    EXPECT_TRUE(remember_place(settings, "KEY:AA", Place{1, 2, 3, 5}));  // placement keys are taken as given
    EXPECT_EQ(settings.windows.size(), 2u);
}

TEST(MergeSettings, ThePersonsThreeValuesOverTheKeptRest) {
    Settings current;
    current.last_ports["a"] = 1;
    current.windows["k"] = Place{1, 1, 1, 1};
    current.update_checked = 99;
    Settings chosen;
    chosen.default_store = book::Store::none;
    // The spaces show that the merge copies the address untrimmed.
    chosen.update_url = " https://x ";
    chosen.check_at_start = false;
    // This port and the 5 below must not reach the result: the merged record keeps port a and the
    // 99 of current.
    chosen.last_ports["b"] = 2;
    chosen.update_checked = 5;
    auto merged = merge_settings(current, chosen);
    EXPECT_EQ(merged.default_store, book::Store::none);
    EXPECT_EQ(merged.update_url, " https://x ");
    EXPECT_FALSE(merged.check_at_start);
    EXPECT_EQ(merged.last_ports, current.last_ports);
    EXPECT_EQ(merged.windows, current.windows);
    EXPECT_EQ(merged.update_checked, 99u);
}

TEST(SettingsArgument, ReadLikeTheFileWithoutPositions) {
    struct Case {
        std::string text;
        std::string error;
    };
    // An empty error means the text must decode. With the value already parsed, the length of an
    // array is known, so seven elements are reported as a length where the file reader speaks of
    // trailing characters.
    std::vector<Case> cases = {
        {R"({})", ""},
        {R"(["none","",{},{},0,true])", ""},
        {R"({"update_url":"a","update_url":"b"})", "duplicate field `update_url`"},
        {R"(["none","",{},{},0,true,7])", "invalid length 7, expected fewer elements in array"},
        {R"({"last_ports":{"x":70000}})", "invalid value: integer `70000`, expected u16"},
        {R"({"windows":{"k":{"x":0,"y":0,"w":0}}})", "missing field `h`"},
        {R"({"windows":{"k":[0,0,0,0,0]}})", "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        // Parsing must succeed for each case, even the one with a repeated key; the errors come
        // from the decoding step.
        auto value = json::parse(c.text, json::Source::arguments);
        ASSERT_TRUE(value) << c.text;
        auto settings = json::decode<Settings>(*value);
        EXPECT_EQ(settings ? std::string() : settings.error(), c.error) << c.text;
    }
}

// Threads of one process writing settings.json at once never share a temporary file: every write lands whole.
TEST(WriteSettings, WritesFromManyThreadsOfOneProcessEachLandWhole) {
    testkit::TempDir dir;
    auto path = dir / "settings.json";
    constexpr int threads = 8;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> failures(threads);
    std::vector<std::thread> writers;
    std::vector<Settings> records(threads);
    for (int t = 0; t < threads; ++t) {
        // The number marks the writer: thread 0 stores 1 and thread 7 stores 8, so the file read
        // at the end tells whose record it holds.
        records[t].update_checked = std::uint64_t(t + 1);
        // Fifty ports named after the thread make the text longer, and a mix of two writers' bytes
        // would not equal any one record.
        for (int k = 0; k < 50; ++k) records[t].last_ports["host-" + std::to_string(t) + "-" + std::to_string(k)] = 1;
    }
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            // Eight threads with 12 writes each replace the same target 96 times. The thread
            // number is captured by value because the loop goes on changing its own.
            for (int i = 0; i < 12; ++i)
                if (auto written = write_settings(path, records[t]); !written) failures[t] = written.error();
        });
    for (auto& writer : writers) writer.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    auto read = read_settings(path);
    ASSERT_TRUE(read) << read.error();
    // Which thread writes last is open, so the record is looked up by its mark: 3 leads to index
    // 2. A mark outside 1 to 8 makes at throw, which fails the test.
    EXPECT_EQ(*read, records.at(read->update_checked - 1));
}

}  // namespace
}  // namespace pellora::settings
