// forget_unit_key through the dispatcher, over a real data folder.
#include "testkit/store_commands_fixture.hpp"

namespace pellora::commands::testing {
namespace {

TEST(ForgetUnitKey, RemovesTheUnitFromKnownUnits) {
    testkit::TempDir data;
    Process p(data.path());
    const auto file = data.path() / "known_units";
    testkit::write_file(file, "S1 key1\nS2 key2\nS1 key3\n");
    EXPECT_EQ(p.text("forget_unit_key", R"({"serial":"S1"})"), "null");
    EXPECT_EQ(testkit::read_file(file), "S2 key2\n");

    // A unit the file does not name: null, and the file is not touched.
    const auto before = std::filesystem::last_write_time(file);
    EXPECT_EQ(p.text("forget_unit_key", R"({"serial":"S9"})"), "null");
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
    EXPECT_EQ(p.text("forget_unit_key", R"({"serial":"S2"})"), "null");
    EXPECT_EQ(testkit::read_file(file), "");

    EXPECT_EQ(p.call("forget_unit_key", R"({"serial":"S2"})", "router-1").text, "not from this window");
}

}  // namespace
}  // namespace pellora::commands::testing
