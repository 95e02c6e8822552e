#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <tuple>

#include "program.hpp"
#include "testkit/testkit.hpp"
#include "testkit/working_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

// The launcher must never run in the machine's own network: these tests run only under scripts/netns.
class Executable : public testing::Test {
protected:
    void SetUp() override {
        if (!cli::in_private_network()) GTEST_SKIP() << "run inside scripts/netns (a private network namespace)";
        program = cli::install_copy(dir / "bin");
    }

    // No display and nothing of the test runner's own surroundings, unless a test adds it.
    cli::Finished run(const std::vector<std::string>& arguments, const Environment& environment = {}) {
        cli::Program child(program, arguments, environment);
        return child.wait();
    }

    testkit::TempDir dir;
    fs::path program;
};

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

TEST_F(Executable, CarriesItsVersionMarkerExactlyOnce) {
    EXPECT_EQ(count_of(testkit::read_file(PELLORA_EXECUTABLE), "QVX-PELLORA-VERSION=0.9.7;"), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// No web-view runtime. The test build can be told to see none; the release executable cannot.

constexpr const char* hide_runtime = "PELLORA_TEST_HIDE_WEBVIEW_RUNTIME";

TEST_F(Executable, WithoutTheWebViewRuntimeEveryRoleSaysSoAndDoesNothingElse) {
    const fs::path test_build = cli::install_copy(dir / "test-bin", PELLORA_TEST_BUILD_EXECUTABLE);
    const fs::path session = dir / "test-bin" / "data" / "sessions" / "1234";
    fs::create_directories(session);
    const std::string box =
        "Kelvra Pellora shows each device's own web interface in Microsoft Edge WebView2, and this PC does not "
        "have it: no WebView2 Runtime is installed.\n\nWebView2 is free from Microsoft and is already part of "
        "Windows 11 and of most up-to-date Windows 10 PCs. Install it, then start Kelvra Pellora again.\n\n"
        "Open the download page now?\nhttps://developer.microsoft.com/microsoft-edge/webview2/\n";

    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"--sweep-session", session.string()}, {"--new-session", "--lang", "id"}}) {
        cli::Program child(test_build, words, {{hide_runtime, "1"}, {"LOCALAPPDATA", (dir / "lad").string()}});
        const cli::Finished finished = child.wait();
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_EQ(finished.standard_error, box);
    }
    // No data folder was tried, no session swept.
    EXPECT_TRUE(fs::is_directory(session));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "test-bin" / "data"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(dir / "lad"));

    // The release executable reads no such variable: its sweeper does its work.
    const cli::Finished released =
        run({"--sweep-session", (dir / "bin" / "data" / "sessions" / "1").string()}, {{hide_runtime, "1"}});
    EXPECT_EQ(released.exit_code, 0);
    EXPECT_EQ(released.standard_error, "");
    EXPECT_TRUE(fs::is_directory(dir / "bin" / "data"));
}

// ---------------------------------------------------------------------------------------------------------------
// The data folder, as a start meets it. The sweeper role is used to start: it settles the data folder like
// every role and then ends without a window.

// How a variable is given: not at all, as the full path of a folder of the test's, or as a path relative to
// the working folder (the test's folder), which counts as not given.
enum class Given { unset, absolute, relative };

struct Start {
    const char* name;
    bool data_blocked;
    Given local_app_data;
    Given xdg_data_home;
    Given home;
    const char* chosen;  // relative to the test's folder
};

void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

class DataFolderChoice : public Executable, public testing::WithParamInterface<Start> {};

TEST_P(DataFolderChoice, TakesTheFirstWritableFolder) {
    const Start& s = GetParam();
    if (s.data_blocked) testkit::write_file(dir / "bin" / "data", "a file where the folder must go");
    Environment environment;
    for (const auto& [variable, given, folder] :
         {std::tuple{"LOCALAPPDATA", s.local_app_data, "lad"}, std::tuple{"XDG_DATA_HOME", s.xdg_data_home, "xdg"},
          std::tuple{"HOME", s.home, "home"}}) {
        if (given == Given::absolute) environment[variable] = (dir / folder).string();
        if (given == Given::relative) environment[variable] = folder;
    }

    testkit::WorkingFolder in_the_tests_folder(dir.path());
    const cli::Finished finished = run({"--sweep-session", (dir / "nowhere").string()}, environment);
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.standard_error, "");
    EXPECT_TRUE(fs::is_directory(dir / s.chosen));
    EXPECT_TRUE(fs::is_empty(dir / s.chosen));  // the probe file went again
    for (const char* other :
         {"bin/data", "lad/Kelvra Pellora", "xdg/Kelvra Pellora", "home/.local/share/Kelvra Pellora"}) {
        if (std::string(other) != s.chosen) { EXPECT_FALSE(fs::is_directory(dir / other)) << other; }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DataFolderChoice,
    testing::Values(
        Start{"beside_the_executable", false, Given::absolute, Given::absolute, Given::absolute, "bin/data"},
        Start{"local_app_data", true, Given::absolute, Given::absolute, Given::absolute, "lad/Kelvra Pellora"},
        Start{"xdg_data_home", true, Given::unset, Given::absolute, Given::absolute, "xdg/Kelvra Pellora"},
        Start{"home", true, Given::unset, Given::unset, Given::absolute, "home/.local/share/Kelvra Pellora"},
        Start{"relative_local_app_data_ignored", true, Given::relative, Given::absolute, Given::absolute,
              "xdg/Kelvra Pellora"},
        Start{"relative_xdg_data_home_ignored", true, Given::unset, Given::relative, Given::absolute,
              "home/.local/share/Kelvra Pellora"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Executable, NoWritableFolderIsToldOnStandardErrorAndEndsWithZero) {
    testkit::write_file(dir / "bin" / "data", "");
    testkit::write_file(dir / "lad", "");
    const std::string beside = (dir / "bin" / "data").string() + " cannot be written (File exists (os error 17))";

    const cli::Finished both = run({}, {{"LOCALAPPDATA", (dir / "lad").string()}});
    EXPECT_EQ(both.exit_code, 0);
    EXPECT_EQ(both.standard_error, "Kelvra Pellora has nowhere to keep its address book and settings:\n\n" + beside +
                                       ", and " + (dir / "lad" / "Kelvra Pellora").string() +
                                       " cannot be written either (Not a directory (os error 20))\n");

    // Relative values count as unset, whatever the working folder holds.
    testkit::WorkingFolder in_the_tests_folder(dir.path());
    for (const Environment& environment :
         {Environment{}, Environment{{"LOCALAPPDATA", "lad-here"}, {"XDG_DATA_HOME", "xdg"}, {"HOME", "home"}}}) {
        const cli::Finished unset = run({"--sweep-session", "x"}, environment);
        EXPECT_EQ(unset.exit_code, 0);
        EXPECT_EQ(unset.standard_error, "Kelvra Pellora has nowhere to keep its address book and settings:\n\n" +
                                            beside + ", and %LOCALAPPDATA% is not set\n");
    }
    EXPECT_FALSE(fs::exists(dir / "lad-here"));
    EXPECT_FALSE(fs::exists(dir / "xdg"));
    EXPECT_FALSE(fs::exists(dir / "home"));
}

// ---------------------------------------------------------------------------------------------------------------
// The sweeper

void make_session(const fs::path& folder) {
    fs::create_directories(folder / "WebKitCache");
    testkit::write_file(folder / "WebKitCache" / "blob", "x");
}

TEST_F(Executable, SweeperDeletesItsSessionFolderWithoutADisplay) {
    const fs::path folder = dir / "bin" / "data" / "sessions" / "1234";
    // The folder as a session names it, and with a trailing separator as a person may type it.
    for (const std::string& given : {folder.string(), folder.string() + "/"}) {
        make_session(folder);
        const cli::Finished finished = run({"--sweep-session", given});
        EXPECT_EQ(finished.exit_code, 0) << given;
        EXPECT_EQ(finished.standard_error, "") << given;
        EXPECT_FALSE(fs::exists(folder)) << given;
        EXPECT_TRUE(fs::is_directory(dir / "bin" / "data" / "sessions")) << given;
    }
}

TEST_F(Executable, SweeperEndsAndDeletesTheFolderWhenItsLockIsANamedPipe) {
    const fs::path folder = dir / "bin" / "data" / "sessions" / "4242";
    make_session(folder);
    ASSERT_EQ(::mkfifo((folder / "session.lock").c_str(), 0600), 0);
    const cli::Finished finished = run({"--sweep-session", folder.string()});
    EXPECT_EQ(finished.exit_code, 0) << "the sweeper did not end by itself";
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Executable, SweeperLeavesAnythingElseUntouched) {
    const fs::path data = dir / "bin" / "data";
    make_session(data / "sessions" / "1234" / "x");
    make_session(data / "sessions" / "abc");
    make_session(data / "webview");
    make_session(dir / "elsewhere" / "1234");
    make_session(dir / "target");
    fs::create_directory_symlink(dir / "target", data / "sessions" / "77");

    for (const fs::path& folder :
         {data / "sessions" / "1234" / "x", data / "sessions" / "abc", data / "sessions", data / "webview",
          dir / "elsewhere" / "1234", data / "sessions" / ".." / "webview", data / "sessions" / "1234" / ".."}) {
        const cli::Finished finished = run({"--sweep-session", folder.string()});
        EXPECT_EQ(finished.exit_code, 0) << folder;
    }
    EXPECT_TRUE(fs::exists(data / "sessions" / "1234" / "x" / "WebKitCache" / "blob"));
    EXPECT_TRUE(fs::exists(data / "sessions" / "abc" / "WebKitCache" / "blob"));
    EXPECT_TRUE(fs::exists(data / "webview" / "WebKitCache" / "blob"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "1234" / "WebKitCache" / "blob"));

    // A link in a session's place goes as a link; what it points to stays.
    EXPECT_EQ(run({"--sweep-session", (data / "sessions" / "77").string()}).exit_code, 0);
    EXPECT_FALSE(fs::is_symlink(data / "sessions" / "77"));
    EXPECT_TRUE(fs::exists(dir / "target" / "WebKitCache" / "blob"));
}

TEST_F(Executable, SweeperWaitsWhileTheSessionHoldsItsFolder) {
    const fs::path folder = dir / "bin" / "data" / "sessions" / "4321";
    make_session(folder);
    const int lock = ::open((folder / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    cli::Program sweeper(program, {"--sweep-session", folder.string()}, {});
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(sweeper.running());
    EXPECT_TRUE(fs::exists(folder / "WebKitCache" / "blob"));

    ::close(lock);                                     // the session ends
    const cli::Finished finished = sweeper.wait(60s);  // a wide bound on the wait for its end
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_FALSE(fs::exists(folder));
}

// Two sandboxed instances (each in a pid namespace of its own) that share a data folder both run as one pid.
// The second session does not wait for the first one's folder: it ends at once and says why.
TEST_F(Executable, ASessionWhoseFolderAnotherLiveProcessHoldsEndsAndSaysWhy) {
    const fs::path folder = dir / "bin" / "data" / "sessions" / "1";  // the first process of a pid namespace
    make_session(folder);
    const int lock = ::open((folder / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    cli::Program session("/usr/bin/unshare",
                         {"--pid", "--fork", "--kill-child", "--", program.string(), "--new-session", "--lang", "en"},
                         {});
    const cli::Finished finished = session.wait(60s);  // a wide bound: one that waits for the lock never ends
    ::close(lock);
    EXPECT_EQ(finished.exit_code, 0) << "the session waited for the other process's lock";
    EXPECT_NE(finished.standard_error.find("Kelvra Pellora cannot start this session: another running Kelvra "
                                           "Pellora holds its folder " +
                                           folder.string() + "."),
              std::string::npos)
        << finished.standard_error;
    EXPECT_TRUE(fs::exists(folder / "WebKitCache" / "blob"));
}

}  // namespace
