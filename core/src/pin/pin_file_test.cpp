// pins-by-device.json and pins.json on disk: the exact written form, damaged files (which are never
// touched), and the carry-over of the older file.
#include "pin/pin_file.hpp"

#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <unistd.h>

namespace pellora::pin {
namespace {

namespace fs = std::filesystem;

std::string golden() {
    return testkit::read_file(testkit::source_dir() / "core/src/pin/testdata/pins-by-device.golden.json");
}

// Spells out the message that pin_file.cpp builds in its own unnamed namespace, so a change of the
// wording there shows up here.
std::string damaged(const fs::path& path, const std::string& fault) {
    return path.string() + " is damaged (" + fault +
           "). Pins are not reset silently: move the file aside to start again.";
}

// The JSON twins of Pin{"KA", "CA", 10} and Pin{"KB", "CB", 20}, which the carry-over test
// compares with.
const std::string pin_a = R"({"spki": "KA", "cert": "CA", "since": 10})";
const std::string pin_b = R"({"spki": "KB", "cert": "CB", "since": 20})";

TEST(PinFile, GoldenFileRoundTripsByteForByte) {
    testkit::TempDir dir;
    testkit::write_file(dir / "pins-by-device.json", golden());
    // The newer file exists, so load_pins returns after its first read: the empty book plays no
    // part and no lock is taken.
    auto store = load_pins(dir.path(), std::vector<EntryAddress>{});
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->pins.entries.size(), 4u);
    // The largest unsigned 64-bit value, which a number read by way of a double would not keep.
    EXPECT_EQ(store->pins.entry_pin("0a1b2c3d4e5f6071", 17845)->since, 18446744073709551615u);
    EXPECT_EQ(store->pins.entry_pin("ab", 443)->cert, "caf\u00e9 \u0001");
    EXPECT_TRUE(store->pins.addresses.at("Router.LAN:443").empty());

    // Removed first, so that the text compared below can only come from write_pins.
    fs::remove(dir / "pins-by-device.json");
    ASSERT_TRUE(write_pins(*store));
    EXPECT_EQ(testkit::read_file(dir / "pins-by-device.json"), golden());
}

// Pins that would make the file longer than it is read are refused, and the file stays as it was.
TEST(PinFile, NoWriteMakesTheFileLongerThanItIsRead) {
    testkit::TempDir dir;
    PinStore store{dir / "pins-by-device.json", dir / "pins.json", Pins{}};
    testkit::write_file(store.path, pins_file_text(store.pins));
    // This cert alone is as long as the limit of 64 MiB, so the quotes, names and braces around it
    // put the text past it.
    store.pins.addresses["h:443"].push_back(Pin{"KA", std::string(most_file_bytes, 'C'), 10});
    auto written = write_pins(store);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("cannot write " + store.path.string() + ": ")) << written.error();
    EXPECT_EQ(testkit::read_file(store.path), pins_file_text(Pins{}));
}

TEST(PinFile, WrittenInTheStoresOrderWithUnknownMembersDropped) {
    testkit::TempDir dir;
    // Members out of order, ports out of order, compact, with members the store does not know, and the
    // array form of a record.
    testkit::write_file(dir / "pins-by-device.json", R"( {"extra": [1, {"x": null}],
        "addresses": {"[2001:db8::1]:8443": [["K3", "C3", 3]], "Router.LAN:443": [],
                      "10.0.0.1:443": [{"since": 1, "cert": "C1", "spki": "K1", "note": "x"}, {"spki": "K2", "cert": "C2", "since": 2}]},
        "entries": {"é": {}, "ab": {"443": {"spki": "quote \" backslash \\ tab \t", "cert": "caf\u00e9 \u0001", "since": 5}},
                    "a": {"0": {"spki": "", "cert": "", "since": 0}},
                    "0a1b2c3d4e5f6071": {"17845": {"spki": "12:34", "cert": "56:78", "since": 18446744073709551615},
                                         "443": {"spki": "old", "cert": "old", "since": 9},
                                         "80": {"spki": "AA:AA", "cert": "CC:CC", "since": 1700000000},
                                         "443": {"spki": "AB:CD", "cert": "EF:01", "since": 1700000001}}},
        "v": 2}
    )");
    // Port 443 of one entry is given twice, and the later pin, AB:CD, is the one kept. The array
    // ["K3", "C3", 3] is taken in the order spki, cert, since. The order written comes from the
    // store's maps and not from the text read, and the unknown extra and note fall away.
    auto read = read_pins(dir / "pins-by-device.json", dir / "pins.json", {});
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->migrated);
    EXPECT_EQ(pins_file_text(read->pins), golden());
}

TEST(PinFile, VersionAndOptionalMapsAreKeptAsRead) {
    testkit::TempDir dir;
    // v is parsed but not compared with 2, so 7 is kept and written back. It is the one required
    // member: the two maps left out here come back as empty objects.
    testkit::write_file(dir / "pins-by-device.json", R"({"v": 7})");
    auto read = read_pins(dir / "pins-by-device.json", dir / "pins.json", {});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(pins_file_text(read->pins), "{\n  \"v\": 7,\n  \"entries\": {},\n  \"addresses\": {}\n}");

    // The array form with just its first field, v, at the largest value 32 bits hold; the optional
    // fields after it may be left out.
    testkit::write_file(dir / "pins-by-device.json", "[4294967295]");
    read = read_pins(dir / "pins-by-device.json", dir / "pins.json", {});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->pins.v, 4294967295u);
}

TEST(PinFile, NeitherFileGivesAnEmptyStoreAndWritesNothing) {
    testkit::TempDir dir;
    // With neither file there is nothing to carry over, so load_pins returns before it comes to
    // the lock or to a write, book or not. The 2 expected in v is the default of Pins.
    auto store = load_pins(dir.path(), std::vector<EntryAddress>{{"e", "router.lan"}});
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->pins, Pins{});
    EXPECT_EQ(store->pins.v, 2u);
    EXPECT_EQ(store->path, dir / "pins-by-device.json");
    EXPECT_EQ(store->legacy_path, dir / "pins.json");
    EXPECT_FALSE(fs::exists(dir / "pins-by-device.json"));
    // Read as any reader reads it: its lock file is taken only to carry pins.json over, and so not made here.
    EXPECT_FALSE(fs::exists(dir / "pins-by-device.json.lock"));
}

TEST(PinFile, DamagedFilesAreNamedAndLeftAlone) {
    struct Case {
        const char* name;
        std::string text;
        std::string fault;  // the whole fault, or empty where only the reader's syntax wording would be tested
    };
    // The port keys fail at different steps of read_port_key: 65536 only on its value, 0443 on its
    // leading zero, and -1, abc and +443 on a character that is no digit. The column given is that
    // of the key's end: in the row for 65536 its closing quote is the 34th character.
    const std::vector<Case> cases = {
        {"zero bytes", "", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"v\": 2}", ""},
        {"trailing comma", "{\"v\": 2,}", ""},
        {"text after the object", "{\"v\": 2} x", ""},
        {"v missing", "{\"entries\": {}}", "missing field `v` at line 1 column 15"},
        {"v twice", "{\"v\": 2, \"v\": 2}", "duplicate field `v` at line 1 column 12"},
        {"entries twice", "{\"v\": 2, \"entries\": {}, \"entries\": {}}",
         "duplicate field `entries` at line 1 column 33"},
        {"v negative", "{\"v\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
        {"v too large", "{\"v\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
        {"v a string", "{\"v\": \"2\"}", "invalid type: string \"2\", expected u32 at line 1 column 9"},
        {"entries null", "{\"v\": 2, \"entries\": null}", "invalid type: null, expected a map at line 1 column 24"},
        {"addresses null", "{\"v\": 2, \"addresses\": null}", "invalid type: null, expected a map at line 1 column 26"},
        {"top level an array of nothing", "[]", ""},
        {"top level a number", "2", ""},
        {"port key 65536", "{\"v\": 2, \"entries\": {\"e\": {\"65536\": " + pin_a + "}}}",
         "invalid value: string \"65536\", expected a port number from 0 to 65535 at line 1 column 34"},
        {"port key -1", "{\"v\": 2, \"entries\": {\"e\": {\"-1\": " + pin_a + "}}}",
         "invalid value: string \"-1\", expected a port number from 0 to 65535 at line 1 column 31"},
        {"port key 0443", "{\"v\": 2, \"entries\": {\"e\": {\"0443\": " + pin_a + "}}}",
         "invalid value: string \"0443\", expected a port number from 0 to 65535 at line 1 column 33"},
        {"port key abc", "{\"v\": 2, \"entries\": {\"e\": {\"abc\": " + pin_a + "}}}",
         "invalid value: string \"abc\", expected a port number from 0 to 65535 at line 1 column 32"},
        {"port key +443", "{\"v\": 2, \"entries\": {\"e\": {\"+443\": " + pin_a + "}}}",
         "invalid value: string \"+443\", expected a port number from 0 to 65535 at line 1 column 33"},
        {"pin without since", "{\"v\": 2, \"addresses\": {\"k\": [{\"spki\": \"K\", \"cert\": \"C\"}]}}", ""},
        {"pin member twice",
         "{\"v\": 2, \"addresses\": {\"k\": [{\"spki\": \"K\", \"spki\": \"K\", \"cert\": \"C\", \"since\": 1}]}}", ""},
        {"address not a list", "{\"v\": 2, \"addresses\": {\"k\": " + pin_a + "}}", ""},
        {"since fractional", "{\"v\": 2, \"addresses\": {\"k\": [{\"spki\": \"K\", \"cert\": \"C\", \"since\": 1.5}]}}",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        const fs::path path = dir / "pins-by-device.json";
        testkit::write_file(path, c.text);
        // A good older file stands beside the damaged one, with a pin that would fit entry e. It
        // must not be used instead: read_pins turns to it only when the newer file does not exist,
        // so damage cannot quietly bring back older pins.
        testkit::write_file(dir / "pins.json", "{\"router.lan:443\": " + pin_a + "}");
        const auto before = fs::last_write_time(path);

        auto store = load_pins(dir.path(), std::vector<EntryAddress>{{"e", "router.lan"}});
        ASSERT_FALSE(store);
        const std::string prefix = path.string() + " is damaged (";
        const std::string suffix = "). Pins are not reset silently: move the file aside to start again.";
        if (!c.fault.empty()) {
            EXPECT_EQ(store.error(), damaged(path, c.fault));
        } else {
            // Here only the frame of the message is checked, and that a position is given.
            EXPECT_EQ(store.error().rfind(prefix, 0), 0u) << store.error();
            EXPECT_TRUE(store.error().ends_with(suffix)) << store.error();
            EXPECT_NE(store.error().find(" at line "), std::string::npos) << store.error();
        }
        EXPECT_EQ(testkit::read_file(path), c.text);
        EXPECT_EQ(fs::last_write_time(path), before);
        EXPECT_EQ(read_pins(path, dir / "pins.json", {}).error(), store.error());
    }
}

TEST(PinFile, UnreadableFiles) {
    testkit::TempDir dir;
    // A folder in the file's place exists but cannot be read as a file: that is a failure and does
    // not count as missing, so the readable pins.json beside it is not used.
    fs::create_directory(dir / "pins-by-device.json");
    testkit::write_file(dir / "pins.json", "{}");
    auto read = read_pins(dir / "pins-by-device.json", dir / "pins.json", {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("cannot read " + (dir / "pins-by-device.json").string() + ": ", 0), 0u)
        << read.error();

    testkit::TempDir other;
    fs::create_directory(other / "pins.json");
    read = read_pins(other / "pins-by-device.json", other / "pins.json", {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("cannot read " + (other / "pins.json").string() + ": ", 0), 0u) << read.error();

    testkit::TempDir third;
    // Both cert and since are missing; cert comes first in the field list and is the one named.
    testkit::write_file(third / "pins.json", "{\"k\": {\"spki\": \"K\"}}");
    read = read_pins(third / "pins-by-device.json", third / "pins.json", {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind((third / "pins.json").string() + " is damaged (missing field `cert`", 0), 0u)
        << read.error();
}

TEST(PinFile, LockFileThatCannotBeMade) {
    testkit::TempDir dir;
    testkit::write_file(dir / "data", "a file where the data folder should be");
    // Nothing can exist below a regular file, so load_pins already fails in its first read, before
    // it comes to the lock.
    auto store = load_pins(dir / "data", std::vector<EntryAddress>{});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().rfind("cannot ", 0), 0u) << store.error();
}

TEST(PinFile, CarryOverFromTheOlderFile) {
    const std::string legacy = "{\"router.lan:443\": " + pin_a + ",\n \"Router.LAN:8443\": " + pin_b +
                               ",\n \"router.lan\": " + pin_b + ",\n \"aa:bb:cc:dd:ee:ff\": " + pin_a +
                               ",\n \"[2001:db8::1]:443\": " + pin_a + ",\n \"2001:db8::1\": " + pin_b +
                               ",\n \"10.0.0.1:443\": " + pin_b + ",\n \"10.0.0.1:443\": " + pin_a + "}";
    const Pin a{"KA", "CA", 10}, b{"KB", "CB", 20};

    struct Case {
        const char* name;
        std::optional<std::vector<EntryAddress>> book;
        std::map<std::string, PortPins> entries;
        std::map<std::string, std::vector<Pin>> addresses;
    };
    const std::map<std::string, std::vector<Pin>> all_addresses =
        {{"10.0.0.1:443", {a}},  // the later of a key given twice
         {"2001:db8::1", {b}},       {"Router.LAN:8443", {b}}, {"[2001:db8::1]:443", {a}},
         {"aa:bb:cc:dd:ee:ff", {a}}, {"router.lan", {b}},      {"router.lan:443", {a}}};
    auto without = [&](std::initializer_list<const char*> keys) {
        auto addresses = all_addresses;
        for (const char* key : keys) addresses.erase(key);
        return addresses;
    };
    const std::vector<Case> cases = {
        {"no book: all address pins, nothing written", std::nullopt, {}, all_addresses},
        {"empty book: all address pins", std::vector<EntryAddress>{}, {}, all_addresses},
        {"one entry at the host",
         std::vector<EntryAddress>{{"E", "Router.LAN"}, {"M", "aa:bb:cc:dd:ee:ff"}},
         {{"E", {{443, a}}}},
         without({"router.lan:443"})},
        {"two entries at the host",
         std::vector<EntryAddress>{{"E", "router.lan"}, {"F", "router.lan:8443"}},
         {},
         all_addresses},
        {"one IPv6 entry",
         std::vector<EntryAddress>{{"V", "[2001:db8::1]:8443"}, {"W", "10.0.0.1"}},
         {{"V", {{443, a}}}, {"W", {{443, a}}}},
         without({"[2001:db8::1]:443", "10.0.0.1:443"})},
        {"one id saved twice at different hosts",
         std::vector<EntryAddress>{{"D", "10.0.0.1"}, {"D", "router.lan"}},
         {{"D", {{443, a}}}},
         without({"10.0.0.1:443"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        testkit::write_file(dir / "pins.json", legacy);
        auto store = load_pins(dir.path(), c.book);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(store->pins.v, 2u);
        EXPECT_EQ(store->pins.entries, c.entries);
        EXPECT_EQ(store->pins.addresses, c.addresses);
        EXPECT_EQ(testkit::read_file(dir / "pins.json"), legacy);
        // Without a book the pins stay in memory, as the entries they might belong to are not
        // known; with no newer file written, a later load with a book can still carry them over.
        EXPECT_EQ(fs::exists(dir / "pins-by-device.json"), c.book.has_value());
        if (c.book) {
            EXPECT_EQ(testkit::read_file(dir / "pins-by-device.json"), pins_file_text(store->pins));
            // From now on the newer file is read and the older one no longer counts.
            auto again = load_pins(dir.path(), std::vector<EntryAddress>{});
            ASSERT_TRUE(again) << again.error();
            // Had pins.json been read again, the empty book would have left every pin with its
            // address, which differs in the cases where a pin moved to an entry.
            EXPECT_EQ(again->pins, store->pins);
        }
    }
}

TEST(PinFile, FailedCarryOverWriteLeavesTheOlderFile) {
    testkit::TempDir dir;
    const std::string legacy = "{\"router.lan:443\": " + pin_a + "}";
    testkit::write_file(dir / "pins.json", legacy);
    // A folder where the temporary file of the write must go.
    const fs::path temporary = dir / ("pins-by-device.tmp" + std::to_string(getpid()));
    fs::create_directory(temporary);
    // A file inside keeps the folder from being removed as an empty one, so the write cannot clear
    // its way.
    testkit::write_file(temporary / "x", "");
    auto store = load_pins(dir.path(), std::vector<EntryAddress>{{"E", "router.lan"}});
    // The pins were read and carried over in memory, but load_pins reports the failed write
    // instead of returning a store that is not on disk.
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().rfind("cannot ", 0), 0u) << store.error();
    EXPECT_EQ(testkit::read_file(dir / "pins.json"), legacy);
    EXPECT_FALSE(fs::exists(dir / "pins-by-device.json"));
}

TEST(PinFile, LoadingWaitsForTheLockFileOfAnotherHolder) {
    testkit::TempDir dir;
    testkit::write_file(dir / "pins.json", "{\"router.lan:443\": " + pin_a + "}");
    auto held = store::lock_store_file(dir / "pins-by-device.json", said::keys_busy);
    ASSERT_TRUE(held) << held.error();

    // Runs at once on a thread of its own; a deferred call would not start before get, and
    // wait_for would answer deferred instead of timeout. An older file together with a book is
    // what brings load_pins to the lock: its first read takes none.
    auto loading = std::async(std::launch::async, [&] {
        return load_pins(dir.path(), std::vector<EntryAddress>{{"E", "router.lan"}});
    });
    // While another holder has the lock file, the load neither reads nor writes.
    EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(dir / "pins-by-device.json"));

    { auto release = std::move(*held); }
    // The lock was moved into a local that went out of scope at once, which lets the load go on.
    // It reads again under the lock, finds the newer file still missing and writes the carry-over.
    auto store = loading.get();
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->pins.entry_pin("E", 443)->spki, "KA");
    EXPECT_TRUE(fs::exists(dir / "pins-by-device.json"));
}

}  // namespace
}  // namespace pellora::pin
