#include "start/session_folders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <thread>
#include <vector>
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
    if (odd.deleted) { EXPECT_FALSE(fs::exists(folder)); }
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

TEST(Sweeper, StopsAtOnceOnANameWhoseDetailsCannotBeRead) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data / "sessions");
    const auto started = std::chrono::steady_clock::now();
    sweep_session_folder(data, data / "sessions" / std::string(300, '7'), SweepPace{120, 500ms});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the sweeper tried the name again";
}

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
    auto taken = hold_session_lock(folder, [&] {
        if (removals < 3 && fs::remove(folder)) ++removals;
    });
    EXPECT_EQ(removals, 3);
    ASSERT_TRUE(taken.lock.has_value());
    OtherHolder::expect_held(folder);
    sweep_stale_sessions(dir / "data", dir / "data" / "webview");
    EXPECT_TRUE(fs::is_regular_file(folder / session_lock_name));
}

// What may stand at a session.lock that is no lock file, each made by a function of the lock's path.
struct OddLock {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& outside)> make;
};

const std::vector<OddLock>& odd_locks() {
    static const std::vector<OddLock> odd = {
        {"pipe", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"link", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
        {"directory",
         [](const fs::path& lock, const fs::path&) {
             fs::create_directories(lock / "inner");
             testkit::write_file(lock / "inner" / "file", "x");
         }},
    };
    return odd;
}

// The session holds its folder's lock, and the lock is a regular file at its name.
void expect_session_holds(const fs::path& folder, const SessionLockTry& taken) {
    EXPECT_TRUE(taken.lock.has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / session_lock_name)));
    OtherHolder::expect_held(folder);
}

TEST(SessionLock, AnythingButAFileAtItsOwnLockIsReplacedByALockFile) {
    testkit::TempDir dir;
    testkit::write_file(dir / "outside", "kept");
    for (const OddLock& odd : odd_locks()) {
        const fs::path folder = dir / "data" / "sessions" / odd.name;
        fs::create_directories(folder);
        odd.make(folder / session_lock_name, dir / "outside");
        SCOPED_TRACE(odd.name);
        expect_session_holds(folder, hold_session_lock(folder));
    }
    EXPECT_EQ(testkit::read_file(dir / "outside"), "kept");
}

TEST(SessionLock, AFolderThatAnotherLiveProcessHoldsIsToldWithinTheWait) {
    testkit::TempDir dir;
    const fs::path folder = dir / "data" / "sessions" / "2";
    make_session(folder);
    OtherHolder other(folder);
    auto taken = std::async(std::launch::async, [&] { return hold_session_lock(folder, {}, 300ms); });
    const bool answered = taken.wait_for(10s) == std::future_status::ready;
    other.release();  // lets a session that waits for ever go, so that the test ends either way
    ASSERT_TRUE(answered) << "the session waited for the other holder's lock";
    const SessionLockTry got = taken.get();
    EXPECT_TRUE(got.held_elsewhere);
    EXPECT_FALSE(got.lock.has_value());
    EXPECT_TRUE(fs::exists(folder / "localstorage"));
    EXPECT_EQ(session_folder_taken_message(folder),
              "Kelvra Pellora cannot start this session: another running Kelvra Pellora holds its folder " +
                  folder.string() + ".");
}

// A session that starts while a stale sweep is at its folder: between the sweep's look at the folder's lock
// and its removal, the session takes its lock. Whatever stood at session.lock, the folder stays and the
// session holds its lock.
TEST(StaleSweep, LeavesAFolderWhoseSessionTookItsLockAfterTheSweepsLook) {
    std::vector<OddLock> rows = {{"no_lock_file", [](const fs::path&, const fs::path&) {}},
                                 {"unlocked_file",
                                  [](const fs::path& lock, const fs::path&) { testkit::write_file(lock, ""); }}};
    for (const OddLock& odd : odd_locks()) rows.push_back({odd.name, odd.make});

    for (const OddLock& row : rows) {
        SCOPED_TRACE(row.name);
        testkit::TempDir dir;
        const fs::path data = dir / "data";
        const fs::path folder = data / "sessions" / "4711";
        make_session(folder);
        testkit::write_file(dir / "outside", "kept");
        row.make(folder / session_lock_name, dir / "outside");

        std::optional<SessionLockTry> session;
        int looks = 0;
        {
            testkit::PipeRescuer rescuer(folder / session_lock_name, 5s);
            sweep_stale_sessions(data, data / "webview", [&](const std::string& name) {
                ++looks;
                if (name == "4711") session.emplace(hold_session_lock(folder, {}, 1s));
            });
        }
        EXPECT_EQ(looks, 1);
        ASSERT_TRUE(session.has_value());
        EXPECT_TRUE(fs::is_directory(folder));
        expect_session_holds(folder, *session);
        EXPECT_EQ(testkit::read_file(dir / "outside"), "kept");
    }
}

// A sweep holds the folder's lock of an ended session of the same pid while it removes the folder: the new
// session waits for it, then makes folder and lock again, and holds them.
TEST(SessionLock, ASessionThatMeetsASweepAtWorkMakesItsFolderAgain) {
    testkit::TempDir dir;
    const fs::path folder = dir / "data" / "sessions" / "4712";
    make_session(folder);
    auto sweep = std::make_unique<OtherHolder>(folder);
    std::thread removal([&] {
        std::this_thread::sleep_for(200ms);
        fs::remove_all(folder);
        sweep.reset();
    });
    const SessionLockTry taken = hold_session_lock(folder, {}, 5s);
    removal.join();
    expect_session_holds(folder, taken);
    EXPECT_FALSE(taken.held_elsewhere);
    EXPECT_FALSE(fs::exists(folder / "localstorage"));
}

TEST(SessionLock, HeldForTheLifeOfTheObject) {
    testkit::TempDir dir;
    const fs::path folder = dir / "data" / "sessions" / "42";
    {
        auto taken = hold_session_lock(folder);
        ASSERT_TRUE(taken.lock.has_value());
        sweep_stale_sessions(dir / "data", dir / "data" / "webview");
        EXPECT_TRUE(fs::exists(folder));
    }
    sweep_stale_sessions(dir / "data", dir / "data" / "webview");
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace pellora::start
