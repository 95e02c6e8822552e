#include "start/session_folders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testkit/pipe_rescuer.hpp"
#include "testkit/testkit.hpp"

namespace pellora::start {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A lock on a session folder taken through a descriptor of its own, as another process would hold it.
class OtherHolder {
public:
    explicit OtherHolder(const fs::path& folder) {
        fs::create_directories(folder);
        fd_ = ::open((folder / session_lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~OtherHolder() { release(); }
    // The folder's lock file is held by someone: another holder cannot have it now.
    static void expect_held(const fs::path& folder) {
        const int fd = ::open((folder / session_lock_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << folder;
        ::close(fd);
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

void make_session(const fs::path& folder) {
    fs::create_directories(folder / "WebKitCache" / "Version 16");
    testkit::write_file(folder / "WebKitCache" / "Version 16" / "salt", "x");
    testkit::write_file(folder / "localstorage", "y");
}

TEST(SessionFolders, WebViewFolderPerRole) {
    EXPECT_EQ(webview_folder("/d", false, 77), fs::path("/d/webview"));
    EXPECT_EQ(webview_folder("/d", true, 77), fs::path("/d/sessions/77"));
}

TEST(SessionFolders, OnlyADigitNameDirectlyInSessionsIsASessionFolder) {
    const fs::path data = "/srv/data";
    // A trailing separator names the same folder.
    for (const char* session : {"/srv/data/sessions/1234", "/srv/data/sessions/1234/", "/srv/data/sessions/1234//"})
        EXPECT_TRUE(is_session_folder(data, session)) << session;
    for (const char* other :
         {"/srv/data/sessions", "/srv/data/sessions/", "/srv/data/sessions/1234/x", "/srv/data/sessions/abc",
          "/srv/data/sessions/12a", "/srv/data/sessions/..", "/srv/data/sessions/../sessions/1234", "/srv/data/webview",
          "/srv/other/sessions/1234", "srv/data/sessions/1234", "/srv/data/sessions/1234/x/",
          "/srv/data/./sessions/1234", "/srv/data/sessions/1234/.", "/srv/data/sessions/-1", ""}) {
        EXPECT_FALSE(is_session_folder(data, other)) << other;
    }
}

TEST(StaleSweep, RemovesEndedSessionsAndKeepsLiveOnesItsOwnAndFiles) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path sessions = data / "sessions";
    make_session(sessions / "100");  // ended: nobody holds it
    make_session(sessions / "200");  // its own
    make_session(sessions / "300");  // live: another process holds its lock
    make_session(sessions / "junk-name");
    testkit::write_file(sessions / "note.txt", "plain file");
    make_session(data / "webview");
    fs::create_directories(dir / "outside" / "keep");
    testkit::write_file(dir / "outside" / "keep" / "file", "z");
    fs::create_directory_symlink(dir / "outside", sessions / "400");
    OtherHolder live(sessions / "300");
    // Ended sessions whose lock file is no file: a named pipe (never waited on) and a link (never followed).
    make_session(sessions / "500");
    ASSERT_EQ(::mkfifo((sessions / "500" / session_lock_name).c_str(), 0600), 0);
    make_session(sessions / "600");
    fs::create_symlink(dir / "outside" / "keep" / "file", sessions / "600" / session_lock_name);

    const auto started = std::chrono::steady_clock::now();
    {
        testkit::PipeRescuer rescuer(sessions / "500" / session_lock_name, 5s);
        sweep_stale_sessions(data, sessions / "200");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the sweep waited on the named pipe";

    EXPECT_FALSE(fs::exists(sessions / "100"));
    EXPECT_FALSE(fs::exists(sessions / "500"));
    EXPECT_FALSE(fs::exists(sessions / "600"));
    EXPECT_TRUE(fs::exists(sessions / "200" / "localstorage"));
    EXPECT_TRUE(fs::exists(sessions / "300" / "localstorage"));
    EXPECT_FALSE(fs::exists(sessions / "junk-name"));
    EXPECT_TRUE(fs::exists(sessions / "note.txt"));
    EXPECT_TRUE(fs::exists(data / "webview" / "localstorage"));
    // The link went as a link; what it pointed to is untouched.
    EXPECT_FALSE(fs::is_symlink(sessions / "400"));
    EXPECT_EQ(testkit::read_file(dir / "outside" / "keep" / "file"), "z");
}

TEST(StaleSweep, NoSessionsFolderIsNothingToDo) {
    testkit::TempDir dir;
    sweep_stale_sessions(dir / "data", dir / "data" / "webview");
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(StaleSweep, ALinkInPlaceOfSessionsIsNotFollowed) {
    testkit::TempDir dir;
    make_session(dir / "elsewhere" / "100");
    fs::create_directories(dir / "data");
    fs::create_directory_symlink(dir / "elsewhere", dir / "data" / "sessions");
    sweep_stale_sessions(dir / "data", dir / "data" / "webview");
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "100" / "localstorage"));
}

TEST(Sweeper, DeletesItsSessionFolderOnceLetGo) {
    testkit::TempDir dir;
    const fs::path folder = dir / "data" / "sessions" / "1234";
    make_session(folder);
    OtherHolder session(folder);
    std::thread let_go([&] {
        std::this_thread::sleep_for(150ms);
        session.release();
    });
    sweep_session_folder(dir / "data", folder, SweepPace{40, 50ms});
    let_go.join();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(dir / "data" / "sessions"));
}

TEST(Sweeper, GivesUpOnAFolderHeldThroughAllTries) {
    testkit::TempDir dir;
    const fs::path folder = dir / "data" / "sessions" / "1234";
    make_session(folder);
    OtherHolder session(folder);
    sweep_session_folder(dir / "data", folder, SweepPace{3, 10ms});
    EXPECT_TRUE(fs::exists(folder / "localstorage"));
}

// Folders that no session holds, though their lock file or their very name cannot be used as usual: the
// sweeper neither waits on them nor goes on with them past its time.
struct OddFolder {
    const char* name;
    std::string folder;  // under "sessions"
    std::function<void(const fs::path& folder, const fs::path& outside)> make;
    bool deleted;
};

void PrintTo(const OddFolder& odd, std::ostream* out) { *out << odd.name; }

class SweeperMeets : public testing::TestWithParam<OddFolder> {};

TEST_P(SweeperMeets, EndsWithinItsTime) {
    const OddFolder& odd = GetParam();
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path folder = data / "sessions" / odd.folder;
    fs::create_directories(data / "sessions");
    fs::create_directories(dir / "outside");
    testkit::write_file(dir / "outside" / "file", "kept");
    odd.make(folder, dir / "outside");

    const auto started = std::chrono::steady_clock::now();
    {
        testkit::PipeRescuer rescuer(folder / session_lock_name, 5s);
        sweep_session_folder(data, folder, SweepPace{20, 10ms});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (odd.deleted) EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_directory(data / "sessions"));
    EXPECT_EQ(testkit::read_file(dir / "outside" / "file"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SweeperMeets,
    testing::Values(OddFolder{"named_pipe_as_lock", "4242",
                              [](const fs::path& folder, const fs::path&) {
                                  make_session(folder);
                                  ASSERT_EQ(::mkfifo((folder / session_lock_name).c_str(), 0600), 0);
                              },
                              true},
                    OddFolder{"link_as_lock", "4243",
                              [](const fs::path& folder, const fs::path& outside) {
                                  make_session(folder);
                                  fs::create_symlink(outside / "file", folder / session_lock_name);
                              },
                              true},
                    // A name too long to be looked at: every try fails, and the sweeper still ends.
                    OddFolder{"details_unreadable", std::string(300, '7'), [](const fs::path&, const fs::path&) {},
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sweeper, LeavesEverythingButASessionFolderUntouched) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    make_session(data / "sessions" / "1234" / "x");
    make_session(data / "sessions" / "abc");
    make_session(data / "webview");
    make_session(dir / "elsewhere" / "1234");
    for (const fs::path& folder :
         {data / "sessions" / "1234" / "x", data / "sessions" / "abc", data / "sessions", data / "webview",
          dir / "elsewhere" / "1234", data / "sessions" / ".." / "sessions" / "1234"}) {
        sweep_session_folder(data, folder, SweepPace{1, 1ms});
    }
    EXPECT_TRUE(fs::exists(data / "sessions" / "1234" / "x" / "localstorage"));
    EXPECT_TRUE(fs::exists(data / "sessions" / "abc" / "localstorage"));
    EXPECT_TRUE(fs::exists(data / "webview" / "localstorage"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "1234" / "localstorage"));
}

TEST(Sweeper, NeverDeletesThroughALink) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    make_session(dir / "target");
    fs::create_directories(data / "sessions");
    fs::create_directory_symlink(dir / "target", data / "sessions" / "55");
    sweep_session_folder(data, data / "sessions" / "55", SweepPace{1, 1ms});
    EXPECT_FALSE(fs::is_symlink(data / "sessions" / "55"));
    EXPECT_TRUE(fs::exists(dir / "target" / "localstorage"));

    // "sessions" itself a link to another folder: nothing is deleted there.
    testkit::TempDir other;
    make_session(other / "elsewhere" / "77");
    fs::create_directories(other / "data");
    fs::create_directory_symlink(other / "elsewhere", other / "data" / "sessions");
    sweep_session_folder(other / "data", other / "data" / "sessions" / "77", SweepPace{1, 1ms});
    EXPECT_TRUE(fs::exists(other / "elsewhere" / "77" / "localstorage"));
}

TEST(SessionLock, HeldEvenWhenAnotherStartsSweepRemovesTheNewFolderBeforeItsLockIsOpened) {
    testkit::TempDir dir;
    const fs::path folder = dir / "data" / "sessions" / "42";
    int removals = 0;
    // Another start's stale sweep, three times over, in the moment the new folder has no lock file yet.
    auto lock = hold_session_lock(folder, [&] {
        if (removals < 3 && fs::remove(folder)) ++removals;
    });
    EXPECT_EQ(removals, 3);
    ASSERT_TRUE(lock.has_value());
    OtherHolder::expect_held(folder);
    sweep_stale_sessions(dir / "data", dir / "data" / "webview");
    EXPECT_TRUE(fs::is_regular_file(folder / session_lock_name));
}

TEST(SessionLock, ANamedPipeOrALinkAtItsOwnLockIsReplacedByALockFile) {
    testkit::TempDir dir;
    testkit::write_file(dir / "outside", "kept");
    for (const char* odd : {"pipe", "link"}) {
        const fs::path folder = dir / "data" / "sessions" / odd;
        fs::create_directories(folder);
        if (std::string(odd) == "pipe") {
            ASSERT_EQ(::mkfifo((folder / session_lock_name).c_str(), 0600), 0);
        } else {
            fs::create_symlink(dir / "outside", folder / session_lock_name);
        }
        auto lock = hold_session_lock(folder);
        ASSERT_TRUE(lock.has_value()) << odd;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / session_lock_name))) << odd;
        OtherHolder::expect_held(folder);
    }
    EXPECT_EQ(testkit::read_file(dir / "outside"), "kept");
}

TEST(SessionLock, HeldForTheLifeOfTheObject) {
    testkit::TempDir dir;
    const fs::path folder = dir / "data" / "sessions" / "42";
    {
        auto lock = hold_session_lock(folder);
        ASSERT_TRUE(lock.has_value());
        sweep_stale_sessions(dir / "data", dir / "data" / "webview");
        EXPECT_TRUE(fs::exists(folder));
    }
    sweep_stale_sessions(dir / "data", dir / "data" / "webview");
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace pellora::start
