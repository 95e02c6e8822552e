/*
 * Checks the menu in both directions: the items built for a language and a label, and the choice
 * read back from an id. The ids are spelled out rather than built from the prefix constants, so
 * changing a prefix fails here.
 */
#include "windows/router_menu.hpp"

#include <gtest/gtest.h>

namespace pellora::windows {
namespace {

TEST(RouterMenu, SpeaksThePersonsLanguage) {
    const desktop::Menu indonesian = build_window_menu(said::Language::indonesian, "router-3");
    EXPECT_EQ(indonesian.text, "Aplikasi");
    // Stops the test on a wrong count, before the items are indexed below.
    ASSERT_EQ(indonesian.items.size(), 2u);
    EXPECT_EQ(indonesian.items[0].id, "new-launcher:id");
    EXPECT_EQ(indonesian.items[0].text, "Pellora baru");
    EXPECT_EQ(indonesian.items[0].accelerator, "<Control>n");
    EXPECT_EQ(indonesian.items[1].id, "open-window:router-3");
    EXPECT_EQ(indonesian.items[1].text, "Buka di jendela baru");

    // A label with its own dash and underscore must reach the id unchanged.
    const desktop::Menu english = build_window_menu(said::Language::english, "router-1_w2");
    EXPECT_EQ(english.text, "App");
    EXPECT_EQ(english.items[0].id, "new-launcher:en");
    EXPECT_EQ(english.items[0].text, "New Pellora");
    EXPECT_EQ(english.items[1].id, "open-window:router-1_w2");
    EXPECT_EQ(english.items[1].text, "Open in new window");
}

TEST(RouterMenu, ReadsTheChosenItem) {
    struct Case {
        const char* id;
        MenuChoice::Kind kind;
        const char* value;
    };
    // A bare prefix still counts as its kind, with an empty value; "open-window" without the colon
    // matches nothing.
    for (const Case& c :
         {Case{"new-launcher:id", MenuChoice::new_session, "id"}, Case{"new-launcher:", MenuChoice::new_session, ""},
          Case{"open-window:router-2_w1", MenuChoice::open_window, "router-2_w1"},
          Case{"open-window", MenuChoice::nothing, ""}, Case{"", MenuChoice::nothing, ""}}) {
        const MenuChoice choice = read_menu_choice(c.id);
        EXPECT_EQ(choice.kind, c.kind) << c.id;
        EXPECT_EQ(choice.value, c.value) << c.id;
    }
}

}  // namespace
}  // namespace pellora::windows
