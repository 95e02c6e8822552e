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
#include <utility>

#include "testkit/pipe_rescuer.hpp"
#include "testkit/testkit.hpp"

namespace pellora::start {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When a test opens the far end of a named pipe a sweep should never have opened, so that a sweep that did ends:
// a sweep that waited on the pipe takes all of it, an honest one a few system calls, far inside half of it on any
// loaded machine. A wide margin, not a set clock.
constexpr std::chrono::seconds pipe_rescue{60};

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
        testkit::PipeRescuer rescuer(sessions / "500" / session_lock_name, pipe_rescue);
        sweep_stale_sessions(data, sessions / "200");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, pipe_rescue / 2) << "the sweep waited on the named pipe";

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
        testkit::PipeRescuer rescuer(folder / session_lock_name, pipe_rescue);
        sweep_session_folder(data, folder, SweepPace{20, 10ms});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, pipe_rescue / 2);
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
    // Trying again would take a minute (120 tries half a second apart); one look takes a few system calls. A wide
    // margin, not a set clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the sweeper tried the name again";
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
    // A wait for the answer with a wide bound: the session's own wait is 300 ms, one that waits for ever never ends.
    const bool answered = taken.wait_for(60s) == std::future_status::ready;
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

// A clock of the test's own for a session's wait: it moves only by the session's pauses (and by the jumps a row
// makes), so that where each deadline falls is the row's choice, however fast the machine is.
struct SteppedClock {
    std::chrono::steady_clock::time_point at{};
    std::function<void()> on_pause;
    LockClock clock() {
        return {[this] { return at; },
                [this](std::chrono::milliseconds span) {
                    at += span;
                    if (on_pause) on_pause();
                }};
    }
};

// A stale folder of the session's own process id (its id used again), and who holds its lock as the session
// starts: nobody, a sweep at work that holds it for `hold` before its removal, or another live session.
struct Meeting {
    const char* name;
    enum { nobody, sweep, live_session } holder;
    std::chrono::milliseconds hold{0};
    // Where the session's deadline (its wait for a live holder) falls: while the sweep still holds the lock, or
    // just after the first try that finds it free.
    bool deadline_after_free_try = false;
};

void PrintTo(const Meeting& row, std::ostream* out) { *out << row.name; }

class SessionMeets : public testing::TestWithParam<Meeting> {};

TEST_P(SessionMeets, AFolderOfItsOwnIdAndHoldsItsLockUnlessALiveSessionDoes) {
    const Meeting& row = GetParam();
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path folder = data / "sessions" / "4712";
    make_session(folder);
    fs::create_directories(dir / "outside");
    testkit::write_file(dir / "outside" / "file", "kept");
    fs::create_directory_symlink(dir / "outside", folder / "link");

    std::optional<SweepHold> sweep;
    std::optional<OtherHolder> live;
    if (row.holder == Meeting::sweep) {
        sweep = SweepHold::take(data, "4712");
        ASSERT_TRUE(sweep.has_value());
    }
    if (row.holder == Meeting::live_session) live.emplace(folder);

    const std::chrono::milliseconds wait = row.deadline_after_free_try ? session_lock_wait : row.hold / 2;
    SteppedClock stepped;
    const auto started = stepped.at;
    int pauses_while_held = 0;
    bool jump_at_next_try = false;
    stepped.on_pause = [&] {
        if (!sweep) return;
        ++pauses_while_held;
        if (stepped.at - started < row.hold) return;
        // The stand-in is the sweep's own removal, run at the moment the row gives.
        EXPECT_TRUE(sweep->remove());
        sweep.reset();
        jump_at_next_try = row.deadline_after_free_try;
    };
    // The next try, the first to find the lock free, runs past every deadline counted from the first try.
    const auto jump = [&] {
        if (!std::exchange(jump_at_next_try, false)) return;
        stepped.at = started + row.hold + session_lock_wait + 1ms;
    };
    const SessionLockTry taken = hold_session_lock(folder, jump, wait, stepped.clock());

    if (row.holder == Meeting::live_session) {
        EXPECT_TRUE(taken.held_elsewhere);
        EXPECT_FALSE(taken.lock.has_value());
        EXPECT_EQ(stepped.at - started, wait);             // told at the end of the wait, not before
        EXPECT_TRUE(fs::exists(folder / "localstorage"));  // the live session's folder stays as it is
        return;
    }
    EXPECT_FALSE(taken.held_elsewhere);
    EXPECT_TRUE(taken.failure.empty()) << taken.failure;
    expect_session_holds(folder, taken);
    if (row.holder == Meeting::sweep) { EXPECT_GE(pauses_while_held, row.hold / 10ms) << "it did not wait"; }
    // Nothing of the earlier session reaches this one, and nothing outside went.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{session_lock_name});
    std::vector<std::string> sessions;
    for (const auto& entry : fs::directory_iterator(data / "sessions")) sessions.push_back(entry.path().filename());
    EXPECT_EQ(sessions, std::vector<std::string>{"4712"}) << "the sweep left its folder behind";
    EXPECT_EQ(testkit::read_file(dir / "outside" / "file"), "kept");
}

std::vector<Meeting> meetings() {
    std::vector<Meeting> rows = {{"nobody", Meeting::nobody},
                                 {"live_session", Meeting::live_session, 0ms, true},
                                 {"live_session_short_wait", Meeting::live_session, 600ms}};
    static const char* const names[2][4] = {{"sweep_100ms_deadline_while_held", "sweep_1900ms_deadline_while_held",
                                             "sweep_2500ms_deadline_while_held", "sweep_5s_deadline_while_held"},
                                            {"sweep_100ms_deadline_after_free_try",
                                             "sweep_1900ms_deadline_after_free_try",
                                             "sweep_2500ms_deadline_after_free_try",
                                             "sweep_5s_deadline_after_free_try"}};
    const std::chrono::milliseconds holds[] = {100ms, 1900ms, 2500ms, 5000ms};
    for (int after = 0; after < 2; ++after) {
        for (int i = 0; i < 4; ++i) rows.push_back({names[after][i], Meeting::sweep, holds[i], after == 1});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Holders, SessionMeets, testing::ValuesIn(meetings()),
                         [](const auto& info) { return std::string(info.param.name); });

// "sessions" is no folder of the data folder's own: the session makes nothing through it or beside it, and
// does not run (no sweep would ever remove what it made there).
TEST(SessionLock, ALinkOrAFileAtSessionsIsNeverUsed) {
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "file");
        testkit::TempDir dir;
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "outside");
        if (link) {
            fs::create_directory_symlink(dir / "outside", dir / "data" / "sessions");
        } else {
            testkit::write_file(dir / "data" / "sessions", "kept");
        }
        const SessionLockTry taken = hold_session_lock(dir / "data" / "sessions" / "77");
        EXPECT_FALSE(taken.lock.has_value());
        EXPECT_FALSE(taken.held_elsewhere);
        EXPECT_FALSE(taken.failure.empty());
        EXPECT_TRUE(fs::is_empty(dir / "outside"));
        EXPECT_EQ(fs::is_symlink(dir / "data" / "sessions"), link);
        EXPECT_EQ(session_folder_unusable_message(dir / "data" / "sessions" / "77", "why"),
                  "Kelvra Pellora cannot start this session: its folder " +
                      (dir / "data" / "sessions" / "77").string() + " cannot be used (why).");
    }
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
