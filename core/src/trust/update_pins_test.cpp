// Locked changes of pins-by-device.json: every change applies to the file as it now stands, a refusal writes
// nothing, and processes that share the data folder keep each other's pins.
#include "trust/update_pins.hpp"

#include "trust/pin_changes.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellora::trust {
namespace {

// Only the paths are set and nothing is read from disk, so the pins in memory start empty even
// when the file already holds some.
pin::PinStore store_in(const std::filesystem::path& folder) {
    return pin::PinStore{folder / "pins-by-device.json", folder / "pins.json", pin::Pins{}};
}

// With no entry the key is pinned under the address "router.lan:443"; with one it is pinned under
// that entry and port 443. "K1" becomes the pin {"K1", "C-K1", 1000}.
Result<void> trust_key(pin::PinStore& store, const std::optional<std::string>& entry, const std::string& spki) {
    // As a command does it: the lock file taken first, then the change under it.
    auto held = hold_pins_file(store.path);
    if (!held) return held.failure();
    // `held` must outlive this call, since the read, the change and the write all count on the
    // lock file it stands for.
    return update_pins_held<void>(store, *held, [&](pin::Pins& pins) {
        return pin_seen_key(pins, entry, 443, "router.lan:443", pin::Seen{spki, "C-" + spki}, 1000);
    });
}

// Reads from disk instead of trusting `store.pins`, so a test can set what memory holds against
// what was written.
pin::Pins file_pins(const pin::PinStore& store) {
    auto read = pin::read_pins(store.path, store.legacy_path, {});
    EXPECT_TRUE(read) << read.error();
    return read->pins;
}

TEST(UpdatePinsHeld, TheFirstPinCreatesTheFile) {
    testkit::TempDir dir;
    pin::PinStore store = store_in(dir.path());
    ASSERT_TRUE(trust_key(store, std::nullopt, "K1"));
    EXPECT_EQ(file_pins(store).addresses.at("router.lan:443"), (std::vector<pin::Pin>{pin::Pin{"K1", "C-K1", 1000}}));
    EXPECT_EQ(store.pins, file_pins(store));
}

TEST(UpdatePinsHeld, AChangeKeepsWhatAnotherProcessWroteMeanwhile) {
    testkit::TempDir dir;
    pin::PinStore mine = store_in(dir.path());
    pin::PinStore theirs = store_in(dir.path());
    ASSERT_TRUE(trust_key(theirs, std::string("F"), "KF"));
    ASSERT_TRUE(trust_key(mine, std::nullopt, "K1"));  // `mine` never loaded F's pin
    // Had the change started from the empty pins of `mine`, the whole-file write would have
    // dropped F's pin.
    pin::Pins pins = file_pins(mine);
    EXPECT_TRUE(pins.entry_pin("F", 443));
    EXPECT_EQ(pins.addresses.at("router.lan:443").size(), 1u);
}

TEST(UpdatePinsHeld, ARefusalWritesNothing) {
    testkit::TempDir dir;
    pin::PinStore store = store_in(dir.path());
    ASSERT_TRUE(trust_key(store, std::string("E"), "K1"));
    const std::string before = testkit::read_file(store.path);
    // Entry E already has K1 on port 443, so a second key for it is refused by the change itself,
    // before any write.
    auto refused = trust_key(store, std::string("E"), "K2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this device's key changed: forget its pin first, deliberately");
    EXPECT_EQ(testkit::read_file(store.path), before);
}

// A pin whose write is refused (a named pipe where the temporary file is made) is not held in memory either: no
// connection is judged by a key the file does not hold.
TEST(UpdatePinsHeld, ARefusedWriteLeavesThePinsInMemoryAsTheFileIs) {
    testkit::TempDir dir;
    pin::PinStore store = store_in(dir.path());
    ASSERT_TRUE(trust_key(store, std::string("E"), "K1"));
    const std::string before = testkit::read_file(store.path);
    // The temporary file's name ends in the writer's process id, so the pipe blocks only writes
    // made by this process.
    const auto blocker = dir.path() / ("pins-by-device.tmp" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(blocker.c_str(), 0600), 0);
    // An address accepts a further key, so the change succeeds in memory and only the write fails,
    // which is the path that must put the old pins back.
    auto refused = trust_key(store, std::nullopt, "K2");
    std::filesystem::remove(blocker);
    ASSERT_FALSE(refused);
    EXPECT_EQ(testkit::read_file(store.path), before);
    EXPECT_EQ(store.pins, file_pins(store));
    EXPECT_EQ(store.pins.address_pins("router.lan:443").size(), 0u);
}

TEST(UpdatePinsHeld, ADamagedFileIsNeverReplaced) {
    testkit::TempDir dir;
    pin::PinStore store = store_in(dir.path());
    testkit::write_file(store.path, "{\"v\":2,");
    // The read fails before the change is run, so a half-written file is reported and not taken
    // for an empty store.
    auto failed = trust_key(store, std::nullopt, "K1");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("is damaged"), std::string::npos) << failed.error();
    EXPECT_EQ(testkit::read_file(store.path), "{\"v\":2,");
}

TEST(UpdatePinsHeld, AFolderWhereTheLockFileMustGoFails) {
    testkit::TempDir dir;
    pin::PinStore store = store_in(dir.path());
    // A folder cannot be opened as the lock file, so hold_pins_file fails and the pins are never
    // reached.
    std::filesystem::create_directory(dir.path() / "pins-by-device.json.lock");
    auto failed = trust_key(store, std::nullopt, "K1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("cannot open ", 0), 0u) << failed.error();
    EXPECT_FALSE(std::filesystem::exists(store.path));
}

TEST(UpdatePinsHeld, ProcessesTrustingAtOnceKeepEveryPin) {
    testkit::TempDir dir;
    constexpr int processes = 6, keys_each = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            pin::PinStore store = store_in(dir.path());
            for (int k = 0; k < keys_each; ++k)
                if (!trust_key(store, std::nullopt, "P" + std::to_string(p) + "K" + std::to_string(k))) _exit(1);
            // _exit ends the child without running destructors or the remaining tests, so the
            // shared folder stays the parent's to clean up.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    pin::PinStore store = store_in(dir.path());
    // Keys run from P0K0 to P5K14, all different, so 6 * 15 = 90 pins must remain; one update lost
    // between a read and a write would leave fewer.
    EXPECT_EQ(file_pins(store).addresses.at("router.lan:443").size(), std::size_t{processes * keys_each});
}

}  // namespace
}  // namespace pellora::trust
