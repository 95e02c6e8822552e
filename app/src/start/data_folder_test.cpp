/*
 * Runs the folder choice against real temporary folders and compares the outcome with the system's
 * own error texts. The first group tries write_test alone, predicting its probe's name from the
 * process id. The table then blocks the place beside the executable, so that the choice has to
 * fall through the environment variables in order. The last tests cover the portable folder
 * winning and the sentences given when no folder can be written.
 */
#include "start/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/pipe_rescuer.hpp"
#include "testkit/testkit.hpp"
#include "testkit/working_folder.hpp"

namespace pellora::start {
namespace {

namespace fs = std::filesystem;

TEST(WriteTest, LeavesTheFolderAndNoProbe) {
    testkit::TempDir dir;
    // Neither level exists yet: making "b" fails for want of its parent, so "a" is made first and
    // "b" is tried again.
    EXPECT_FALSE(write_test(dir / "a" / "b").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_TRUE(fs::is_empty(dir / "a" / "b"));
}

TEST(WriteTest, AFileInTheWayGivesTheSystemsWords) {
    testkit::TempDir dir;
    testkit::write_file(dir / "data", "");
    // Both errors come from mkdir. At the file itself it says "exists", and the stat that follows
    // finds no folder, so 17 is kept; below the file it says 20 at once, and since that is not
    // ENOENT no parent is tried.
    EXPECT_EQ(write_test(dir / "data"), "File exists (os error 17)");
    EXPECT_EQ(write_test(dir / "data" / "below"), "Not a directory (os error 20)");
}

TEST(WriteTest, AFolderInPlaceOfTheProbe) {
    testkit::TempDir dir;
    // The data folder passes the first step here, so the error comes from opening the probe for
    // writing.
    fs::create_directories(dir / "data" / (".write-test-" + std::to_string(::getpid())));
    EXPECT_EQ(write_test(dir / "data"), "Is a directory (os error 21)");
}

// How a variable is given: not at all, as the full path of a folder of the test's, or as a path relative to
// the working folder (the test's folder), which counts as not given.
enum class Given { unset, absolute, relative };

TEST(WriteTest, ANamedPipeInPlaceOfTheProbeIsNotWaitedOn) {
    testkit::TempDir dir;
    const fs::path probe = dir / (".write-test-" + std::to_string(::getpid()));
    // Opening a pipe for writing with no reader would block; with O_NONBLOCK it fails at once with
    // ENXIO, which is the 6 expected below.
    ASSERT_EQ(::mkfifo(probe.c_str(), 0600), 0);
    std::optional<std::string> error;
    {
        testkit::PipeRescuer rescuer(probe, std::chrono::seconds(5));
        error = write_test(dir.path());
    }
    EXPECT_EQ(error, "No such device or address (os error 6)");
}

struct Place {
    const char* name;
    Given local_app_data, xdg, home;
    const char* expected;  // relative to the temporary folder
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

class PerUser : public testing::TestWithParam<Place> {};

// The relative form is the last part alone, "lad" for <temporary folder>/lad. With the working
// folder set to the temporary one it names the same place, so only the rule on relative values can
// make the choice pass it over.
std::optional<std::string> value(Given given, const fs::path& folder) {
    if (given == Given::unset) return std::nullopt;
    return given == Given::absolute ? folder.string() : folder.filename().string();
}

TEST_P(PerUser, FallsBackInOrder) {
    const Place& p = GetParam();
    testkit::TempDir dir;
    fs::create_directories(dir / "bin");
    // A plain file where "data" should go makes the portable choice fail even for root, which
    // permission bits would not.
    testkit::write_file(dir / "bin" / "data", "in the way");
    Surroundings around;
    around.executable = dir / "bin" / "pellora";
    around.local_app_data = value(p.local_app_data, dir / "lad");
    around.xdg_data_home = value(p.xdg, dir / "xdg");
    around.home = value(p.home, dir / "home");
    testkit::WorkingFolder in_the_tests_folder(dir.path());
    auto chosen = choose_data_folder(around);
    ASSERT_TRUE(std::holds_alternative<DataFolder>(chosen));
    const auto& data = std::get<DataFolder>(chosen);
    EXPECT_EQ(data.path, dir / p.expected);
    EXPECT_FALSE(data.portable);
    // The reason is kept although a folder was found.
    EXPECT_EQ(data.why_not_portable,
              (dir / "bin" / "data").string() + " cannot be written (File exists (os error 17))");
}

// The product name is spelled out in the expected paths, so changing it fails these cases: it
// would also move the per-user folder.
INSTANTIATE_TEST_SUITE_P(
    Places, PerUser,
    testing::Values(Place{"local_app_data_first", Given::absolute, Given::absolute, Given::absolute,
                          "lad/Kelvra Pellora"},
                    Place{"then_xdg_data_home", Given::unset, Given::absolute, Given::absolute, "xdg/Kelvra Pellora"},
                    Place{"then_home", Given::unset, Given::unset, Given::absolute, "home/.local/share/Kelvra Pellora"},
                    Place{"relative_local_app_data_ignored", Given::relative, Given::absolute, Given::absolute,
                          "xdg/Kelvra Pellora"},
                    Place{"relative_xdg_data_home_ignored", Given::unset, Given::relative, Given::absolute,
                          "home/.local/share/Kelvra Pellora"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataFolder, BesideTheExecutableWhenWritable) {
    testkit::TempDir dir;
    Surroundings around;
    // No such executable is made, as only its parent folder is used.
    around.executable = dir / "pellora";
    around.local_app_data = (dir / "lad").string();
    auto chosen = choose_data_folder(around);
    ASSERT_TRUE(std::holds_alternative<DataFolder>(chosen));
    EXPECT_EQ(std::get<DataFolder>(chosen).path, dir / "data");
    EXPECT_TRUE(std::get<DataFolder>(chosen).portable);
    EXPECT_FALSE(std::get<DataFolder>(chosen).why_not_portable.has_value());
    // The per-user place is not even tried once the portable one works.
    EXPECT_FALSE(fs::exists(dir / "lad"));
}

TEST(DataFolder, FatalSentences) {
    testkit::TempDir dir;
    testkit::write_file(dir / "data", "");
    testkit::write_file(dir / "lad", "");
    Surroundings around;
    around.executable = dir / "pellora";
    const std::string beside = (dir / "data").string() + " cannot be written (File exists (os error 17))";

    auto nothing_set = choose_data_folder(around);
    EXPECT_EQ(std::get<std::string>(nothing_set), beside + ", and %LOCALAPPDATA% is not set");
    {
        // A relative value in each variable counts as not set.
        testkit::WorkingFolder in_the_tests_folder(dir.path());
        // A copy, so that the variables stay unset in `around` for the next step.
        Surroundings relative = around;
        relative.local_app_data = "lad-here";
        relative.xdg_data_home = "xdg";
        relative.home = "home";
        EXPECT_EQ(std::get<std::string>(choose_data_folder(relative)), beside + ", and %LOCALAPPDATA% is not set");
        EXPECT_FALSE(fs::exists(dir / "lad-here"));
        EXPECT_FALSE(fs::exists(dir / "xdg"));
        EXPECT_FALSE(fs::exists(dir / "home"));
    }

    // The per-user parent is itself a file, so making the product's folder below it gives 20,
    // while the portable place still gives 17.
    around.local_app_data = (dir / "lad").string();
    auto both_fail = choose_data_folder(around);
    EXPECT_EQ(std::get<std::string>(both_fail), beside + ", and " + (dir / "lad" / "Kelvra Pellora").string() +
                                                    " cannot be written either (Not a directory (os error 20))");

    // With no executable and no variables nothing is tried on disk, and the sentence holds no
    // system error.
    Surroundings unknown;
    auto no_exe = choose_data_folder(unknown);
    EXPECT_EQ(std::get<std::string>(no_exe), "the exe's own folder is unknown, and %LOCALAPPDATA% is not set");
    EXPECT_EQ(nowhere_to_keep_message("x"), "Kelvra Pellora has nowhere to keep its address book and settings:\n\nx");
}

}  // namespace
}  // namespace pellora::start
