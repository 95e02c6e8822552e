/*
 * Checks that a window's place reaches the settings file only when it differs from the stored one,
 * and that an ended session becomes the expected JSON. The place tests work on a real file in a
 * temporary folder and compare its contents before and after the call. The payload test needs
 * neither a window nor an event loop.
 */
#include "windows/window_events.hpp"

#include <gtest/gtest.h>

#include "windows/session_watcher.hpp"
#include "testkit/testkit.hpp"

namespace pellora::windows {
namespace {

TEST(WindowPlace, WrittenOnlyWhenItChanged) {
    testkit::TempDir dir;
    const auto file = dir.path() / "settings.json";
    settings::Settings settings;
    settings.windows["key:ab"] = settings::Place{10, 20, 1000, 700};
    ASSERT_TRUE(settings::write_settings(file, settings).ok());
    const std::string before = testkit::read_file(file);

    // The same place as the file's: nothing written, nothing to adopt.
    EXPECT_FALSE(save_window_place(file, "key:ab", settings::Place{10, 20, 1000, 700}).has_value());
    EXPECT_EQ(testkit::read_file(file), before);

    // A new key with a negative x. The returned map replaces the one in memory, so it must equal
    // the whole map read back from the file.
    const auto windows = save_window_place(file, "serial:42", settings::Place{-1280, 6, 800, 600});
    ASSERT_TRUE(windows.has_value());
    EXPECT_EQ(windows->at("serial:42"), (settings::Place{-1280, 6, 800, 600}));
    auto reread = settings::read_settings(file);
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(reread->windows, *windows);
}

TEST(WindowPlace, DamagedSettingsAreLeftAlone) {
    testkit::TempDir dir;
    const auto file = dir.path() / "settings.json";
    // Reading fails before any write, so the unreadable text stays byte for byte.
    testkit::write_file(file, "{ not json");
    EXPECT_FALSE(save_window_place(file, "key:ab", settings::Place{1, 2, 800, 600}).has_value());
    EXPECT_EQ(testkit::read_file(file), "{ not json");
}

TEST(SessionEnded, PayloadKeysInOrder) {
    EXPECT_EQ(session_ended_payload({"signed_out", "127.0.0.1", "admin", "lab", std::nullopt}),
              R"({"why":"signed_out","address":"127.0.0.1","user":"admin","label":"lab","entry_id":null})");
    // The quote inside the address must come out escaped.
    EXPECT_EQ(session_ended_payload({"pin_changed", "a\"b", "", "x", std::string("e1")}),
              R"({"why":"pin_changed","address":"a\"b","user":"","label":"x","entry_id":"e1"})");
}

}  // namespace
}  // namespace pellora::windows
