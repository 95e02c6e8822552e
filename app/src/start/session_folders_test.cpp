#include "start/session_folders.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <cstddef>
#include <set>

#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <thread>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "os/error.hpp"
#include "os/fd.hpp"
#include "testkit/pipe_rescuer.hpp"
#include "testkit/processes.hpp"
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
    // A minute of patience, for a machine so busy that the letting go comes late; the sweep ends as soon as the
    // folder is gone.
    sweep_session_folder(dir / "data", folder, SweepPace{1200, 50ms});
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

// Another start's stale sweep at the new folder while the session starts, three times over: in the moment the
// folder has no lock file yet (it removes the empty folder), or between the lock file's open and its lock (it takes
// the lock first, removes the lock file and the folder). The session makes them again and holds its lock there.
TEST(SessionLock, HeldEvenWhenAnotherStartsSweepTakesTheNewFolderBeforeItsLock) {
    for (const SessionStep sweep_at : {SessionStep::folder_made, SessionStep::lock_opened}) {
        SCOPED_TRACE(sweep_at == SessionStep::folder_made ? "folder made" : "lock opened");
        testkit::TempDir dir;
        const fs::path folder = dir / "data" / "sessions" / "42";
        int removals = 0;
        auto taken = hold_session_lock(folder, [&](SessionStep step) {
            if (step != sweep_at || removals == 3) return;
            sweep_stale_sessions(dir / "data", dir / "data" / "webview");
            if (!fs::exists(folder)) ++removals;
        });
        EXPECT_EQ(removals, 3);
        expect_session_holds(folder, taken);
        sweep_stale_sessions(dir / "data", dir / "data" / "webview");
        EXPECT_TRUE(fs::is_regular_file(folder / session_lock_name));
        OtherHolder::expect_held(folder);
    }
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
            sweep_stale_sessions(data, data / "webview", [&](const std::string& name, SweepStep step) {
                if (step != SweepStep::looked) return;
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

// The names in a folder, in text order.
std::string names_of(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    std::string said;
    for (const std::string& name : names) said += (said.empty() ? "" : " ") + name;
    return said;
}

// A stale folder of the session's own process id (its id used again), and who holds its lock as the session
// starts: nobody, or another live session, which the session tells at the end of its wait.
struct Meeting {
    const char* name;
    enum { nobody, live_session } holder;
    std::chrono::milliseconds wait = session_lock_wait;
    // Something else at the live session's folder as the wait ends: the folder's own flock held for a moment (as a
    // clearer of an odd lock file holds it), or a sweep stopped, or stalled by its file system, after its look and
    // before it tries the lock, throughout.
    enum { not_looked_at, for_a_moment, throughout } looked_at_by_a_sweep = not_looked_at;
    // A sweep was killed while it held the folder's lock: its mark stays in the lock file.
    bool sweep_killed_holding_it = false;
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

    std::optional<OtherHolder> live;
    if (row.holder == Meeting::live_session) live.emplace(folder);

    SteppedClock stepped;
    const auto started = stepped.at;
    std::optional<os::Fd> sweep_mark;
    if (row.looked_at_by_a_sweep == Meeting::for_a_moment) {
        sweep_mark.emplace(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(sweep_mark->get(), LOCK_EX | LOCK_NB), 0);
        stepped.on_pause = [&] {
            if (stepped.at - started > row.wait) sweep_mark.reset();
        };
    }
    if (row.sweep_killed_holding_it) {
        const pid_t killed = ::fork();
        if (killed == 0) {
            sweep_stale_sessions(data, data / "webview", [](const std::string&, SweepStep step) {
                if (step == SweepStep::held) ::raise(SIGKILL);
            });
            ::_exit(3);
        }
        const int status = testkit::wait_for(killed);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_GT(fs::file_size(folder / session_lock_name), 0u);
    }
    pid_t sweep = -1;
    if (row.looked_at_by_a_sweep == Meeting::throughout) {
        sweep = ::fork();
        if (sweep == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            sweep_stale_sessions(data, data / "webview", [](const std::string&, SweepStep step) {
                if (step == SweepStep::looked) ::raise(SIGSTOP);
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(sweep, &status, WUNTRACED), sweep);
        ASSERT_TRUE(WIFSTOPPED(status)) << status;
    }
    const SessionLockTry taken = hold_session_lock(folder, {}, row.wait, stepped.clock());
    if (sweep > 0) {
        ::kill(sweep, SIGCONT);
        EXPECT_EQ(testkit::wait_for(sweep), 0);
    }

    if (row.holder == Meeting::live_session) {
        EXPECT_TRUE(taken.held_elsewhere);
        EXPECT_FALSE(taken.lock.has_value());
        EXPECT_EQ(stepped.at - started, row.wait);  // told at the end of the wait, not before
        // The live session's folder stays as it is, at its name, its lock still held there.
        EXPECT_TRUE(fs::exists(folder / "localstorage"));
        EXPECT_EQ(names_of(data / "sessions"), "4712");
        OtherHolder::expect_held(folder);
        return;
    }
    EXPECT_FALSE(taken.held_elsewhere);
    EXPECT_TRUE(taken.failure.empty()) << taken.failure;
    expect_session_holds(folder, taken);
    EXPECT_EQ(stepped.at, started) << "it waited";
    // Nothing of the earlier session reaches this one, and nothing outside went.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{session_lock_name});
    EXPECT_EQ(fs::file_size(folder / session_lock_name), 0u);  // no sweep's mark in a session's lock file
    EXPECT_EQ(testkit::read_file(dir / "outside" / "file"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Holders, SessionMeets,
                         testing::Values(Meeting{"nobody", Meeting::nobody},
                                         Meeting{"nobody_after_a_sweep_killed_holding_it", Meeting::nobody,
                                                 session_lock_wait, Meeting::not_looked_at, true},
                                         Meeting{"live_session", Meeting::live_session},
                                         Meeting{"live_session_short_wait", Meeting::live_session, 300ms},
                                         Meeting{"live_session_while_a_sweep_looks_at_it", Meeting::live_session,
                                                 session_lock_wait, Meeting::for_a_moment},
                                         Meeting{"live_session_while_a_stopped_sweep_looks_at_it",
                                                 Meeting::live_session, session_lock_wait, Meeting::throughout}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the session stands after hold_session_lock, in words: a child process answers so.
std::string session_answer(const fs::path& folder, const SessionLockTry& taken) {
    if (taken.held_elsewhere) return "held elsewhere";
    if (!taken.lock) return "unusable: " + taken.failure;
    const int other = ::open((folder / session_lock_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool held = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0;
    if (other >= 0) ::close(other);
    return std::string(held ? "holds its lock" : "lock not held") + " in a folder of: " + names_of(folder);
}

// A sweep of "sessions" in a child process of its own, stopped (as a debugger or a slow file system holds it) at
// `stop_at` at the folder 4712, and again at `then_at` once it goes on: the child's id, or -1.
pid_t stopped_sweep(const fs::path& data, SweepStep stop_at, std::optional<SweepStep> then_at = std::nullopt) {
    const pid_t sweep = ::fork();
    if (sweep == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        sweep_stale_sessions(data, data / "webview", [&](const std::string& name, SweepStep step) {
            if (name == "4712" && (step == stop_at || step == then_at)) ::raise(SIGSTOP);
        });
        ::_exit(0);
    }
    int status = 0;
    if (sweep < 0 || ::waitpid(sweep, &status, WUNTRACED) != sweep || !WIFSTOPPED(status)) return -1;
    return sweep;
}

// Lets a stopped sweep go on to its next stop: whether it stopped there.
bool sweep_goes_on_to_its_next_stop(pid_t sweep) {
    int status = 0;
    return ::kill(sweep, SIGCONT) == 0 && ::waitpid(sweep, &status, WUNTRACED) == sweep && WIFSTOPPED(status);
}

// Lets a stopped sweep go on and waits for its end: whether it ended of itself.
bool sweep_goes_on(pid_t sweep) {
    ::kill(sweep, SIGCONT);
    return testkit::wait_for(sweep) == 0;
}

// "<name>.swept<any digits>" shown as "<name>.swept*", whichever process moved the folder aside.
std::string without_sweeper_ids(std::string said) {
    for (std::size_t at = 0; (at = said.find(".swept", at)) != std::string::npos;) {
        at += 6;
        std::size_t end = at;
        while (end < said.size() && (std::isdigit(static_cast<unsigned char>(said[end])) || said[end] == '-')) ++end;
        said.replace(at, end - at, "*");
    }
    return said;
}

// A sweep at work on a stale folder of a session's own process id as that session starts: the sweep holds the
// folder's lock and is stopped there through the session's whole wait. The session moves that folder aside and
// runs at once in a fresh one; the sweep, let go on, removes the old folder where it now stands.
std::string session_meets_a_sweep_at_work(const fs::path& data) {
    const fs::path folder = data / "sessions" / "4712";
    const pid_t sweep = stopped_sweep(data, SweepStep::held);
    if (sweep < 0) return "the sweep did not stop";
    SteppedClock stepped;
    const SessionLockTry taken = hold_session_lock(folder, {}, session_lock_wait, stepped.clock());
    std::string said = session_answer(folder, taken) + "; while the sweep works: " + names_of(data / "sessions");
    const bool ended = sweep_goes_on(sweep);
    return without_sweeper_ids(said + "; " + (ended ? "once the sweep ended" : "the sweep failed") + ": " +
                               names_of(data / "sessions") + "; " + session_answer(folder, taken));
}

// Makes every later rename of this process that must not replace its target fail with EINVAL, as a FUSE mount
// and other file systems without such a rename refuse it.
bool refuse_no_replace_renames() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

constexpr uid_t plain_user = 65534;

// This process, a forked child, as the plain user (for whom a folder's mode is a bound, as it is not for root).
bool become_plain_user() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(plain_user, plain_user, plain_user) == 0 &&
           ::setresuid(plain_user, plain_user, plain_user) == 0;
}

// The data folder's "sessions", as the session process meets it, and what the session answers, each within its
// bound: refused at once with the system's reason, or running in a fresh folder of its own.
struct SessionsAre {
    const char* name;
    std::function<void(const fs::path& data)> arrange;  // as root, before the session
    enum { as_is, plain_user_, read_only_mount, sweep_at_work, sweep_at_work_no_replace_refused } meets = as_is;
    std::string answer;  // the session's, then what "sessions" holds
    bool needs_root = false;
};

void PrintTo(const SessionsAre& row, std::ostream* out) { *out << row.name; }

class SessionStartsWhere : public testing::TestWithParam<SessionsAre> {};

TEST_P(SessionStartsWhere, SessionsIsAndAnswersWithinItsBound) {
    const SessionsAre& row = GetParam();
    const bool root = ::geteuid() == 0;
    if (row.needs_root && !root) GTEST_SKIP() << "needs root";
    testkit::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path data = dir / "data";
    fs::create_directories(data);
    fs::create_directories(dir / "outside");
    testkit::write_file(dir / "outside" / "file", "kept");
    row.arrange(data);
    if (row.meets == SessionsAre::plain_user_ && root) {
        ASSERT_EQ(::chown(data.c_str(), plain_user, plain_user), 0);
        for (const auto& entry : fs::recursive_directory_iterator(data)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            if (entry.path().string().find("/roots") == std::string::npos) {
                ASSERT_EQ(::lchown(entry.path().c_str(), plain_user, plain_user), 0);
            }
        }
    }
    const fs::path folder = data / "sessions" / "4712";
    const std::string said = testkit::answer_within_memory(std::uint64_t{1} << 30, [&]() -> std::string {
        switch (row.meets) {
            case SessionsAre::as_is: break;
            case SessionsAre::plain_user_:
                if (root && !become_plain_user()) return "cannot become a plain user";
                break;
            case SessionsAre::read_only_mount: {
                const fs::path sessions = data / "sessions";
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount(sessions.c_str(), sessions.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    ::mount(nullptr, sessions.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                    return "no read-only mount";
                break;
            }
            case SessionsAre::sweep_at_work: return session_meets_a_sweep_at_work(data);
            case SessionsAre::sweep_at_work_no_replace_refused: {
                if (!refuse_no_replace_renames()) return "no filter";
                fs::create_directories(data / "probe");
                if (::renameat2(AT_FDCWD, (data / "probe").c_str(), AT_FDCWD, (data / "probe2").c_str(),
                                RENAME_NOREPLACE) == 0 ||
                    errno != EINVAL)
                    return "the no-replace rename was not refused";
                fs::remove(data / "probe");
                return session_meets_a_sweep_at_work(data);
            }
        }
        const SessionLockTry taken = hold_session_lock(folder);
        std::error_code ignored;
        const bool a_folder = fs::is_directory(fs::symlink_status(data / "sessions", ignored));
        return without_sweeper_ids(session_answer(folder, taken) +
                                   "; sessions: " + (a_folder ? names_of(data / "sessions") : "no folder"));
    });
    EXPECT_EQ(said, row.answer);
    EXPECT_EQ(testkit::read_file(dir / "outside" / "file"), "kept");
}

std::string unusable(int error, const std::string& sessions) {
    return "unusable: " + os::error_text(error) + "; sessions: " + sessions;
}

const std::string after_a_sweep_at_work =
    "holds its lock in a folder of: session.lock; while the sweep works: 4712 4712.swept*; once the sweep ended: 4712; "
    "holds its lock in a folder of: session.lock";

INSTANTIATE_TEST_SUITE_P(
    Each, SessionStartsWhere,
    testing::Values(SessionsAre{"a_file", [](const fs::path& data) { testkit::write_file(data / "sessions", "x"); },
                                SessionsAre::as_is, unusable(ENOTDIR, "no folder")},
                    SessionsAre{"a_link",
                                [](const fs::path& data) {
                                    fs::create_directory_symlink(data.parent_path() / "outside", data / "sessions");
                                },
                                SessionsAre::as_is, unusable(ENOTDIR, "no folder")},
                    SessionsAre{"not_searchable",
                                [](const fs::path& data) {
                                    fs::create_directories(data / "sessions");
                                    fs::permissions(data / "sessions", fs::perms(0600));
                                },
                                SessionsAre::plain_user_, unusable(EACCES, "")},
                    SessionsAre{"not_writable",
                                [](const fs::path& data) {
                                    fs::create_directories(data / "sessions");
                                    fs::permissions(data / "sessions", fs::perms(0500));
                                },
                                SessionsAre::plain_user_, unusable(EACCES, "")},
                    SessionsAre{"on_a_read_only_mount",
                                [](const fs::path& data) { make_session(data / "sessions" / "4712"); },
                                SessionsAre::read_only_mount, unusable(EROFS, "4712"), true},
                    // The stale folder of the session's own id holds what this user cannot remove: it is set aside, for
                    // the sweeps, and the session runs in a fresh one.
                    SessionsAre{"own_stale_folder_cannot_be_emptied",
                                [](const fs::path& data) {
                                    make_session(data / "sessions" / "4712");
                                    fs::create_directories(data / "sessions" / "4712" / "roots");
                                    testkit::write_file(data / "sessions" / "4712" / "roots" / "file", "root's");
                                },
                                SessionsAre::plain_user_,
                                "holds its lock in a folder of: session.lock; sessions: 4712 4712.swept*", true},
                    SessionsAre{"a_sweep_at_work",
                                [](const fs::path& data) { make_session(data / "sessions" / "4712"); },
                                SessionsAre::sweep_at_work, after_a_sweep_at_work},
                    SessionsAre{"a_sweep_at_work_where_the_move_aside_is_refused",
                                [](const fs::path& data) { make_session(data / "sessions" / "4712"); },
                                SessionsAre::sweep_at_work_no_replace_refused, after_a_sweep_at_work}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a session stands, in words, judged by its own lock: whether the file it holds is the one at its folder's name.
std::string where_it_holds(const fs::path& folder, const SessionLockTry& taken) {
    if (taken.held_elsewhere) return "told another runs";
    if (!taken.lock) return "unusable: " + taken.failure;
    struct stat held {};
    struct stat named {};
    const bool at_its_name = ::fstat(taken.lock->fd(), &held) == 0 &&
                             ::lstat((folder / session_lock_name).c_str(), &named) == 0 &&
                             held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    return at_its_name ? "holds its lock at its name" : "holds its lock elsewhere";
}

// Two sessions of one process id (launchers in pid namespaces of their own sharing one data folder) at a stale folder
// of that id, whose sweep is stopped holding its lock. The second starts while the first waits out the sweep; once the
// first has judged the folder it opened a sweep's, before it moves it; or as the first, having found that folder still
// at its name, moves it aside: stalled there past the second's whole wait for the sessions' turn, or for a moment
// only. One runs with its lock at the name, from its start on; the other is told or refused, and neither moves the
// other's folder.
struct OneIdTwice {
    const char* name;
    enum {
        within_the_first_wait,
        at_the_first_judgment,
        at_the_first_move_stalled,
        at_the_first_move_for_a_moment
    } second_starts;
    const char* first;
    const char* second;  // "{sessions}" stands for the path of "sessions"
};

void PrintTo(const OneIdTwice& row, std::ostream* out) { *out << row.name; }

class TwoSessionsOfOneId : public testing::TestWithParam<OneIdTwice> {};

TEST_P(TwoSessionsOfOneId, OneRunsAtItsNameAndNeitherMovesTheOthersFolder) {
    const OneIdTwice& row = GetParam();
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path folder = data / "sessions" / "4712";
    make_session(folder);
    const pid_t sweep = stopped_sweep(data, SweepStep::held);
    ASSERT_GT(sweep, 0) << "the sweep did not stop";

    SteppedClock first_clock;
    SteppedClock second_clock;
    std::optional<SessionLockTry> second;
    std::future<SessionLockTry> second_beside;
    const auto start_second = [&] {
        if (second || second_beside.valid()) return;
        if (row.second_starts != OneIdTwice::at_the_first_move_for_a_moment) {
            second.emplace(hold_session_lock(folder, {}, session_lock_wait, second_clock.clock()));
            return;
        }
        // Beside the first, on the system's clock: the first goes on once the second waits (wide bound).
        struct Waits {
            std::promise<void> told;
            std::atomic<bool> once{false};
        };
        auto waits = std::make_shared<Waits>();
        std::future<void> waiting = waits->told.get_future();
        second_beside = std::async(std::launch::async, [&folder, waits] {
            const LockClock clock{[] { return std::chrono::steady_clock::now(); },
                                  [waits](std::chrono::milliseconds span) {
                                      if (!waits->once.exchange(true)) waits->told.set_value();
                                      std::this_thread::sleep_for(span);
                                  }};
            return hold_session_lock(folder, {}, session_lock_wait, clock);
        });
        EXPECT_EQ(waiting.wait_for(60s), std::future_status::ready);
    };
    if (row.second_starts == OneIdTwice::within_the_first_wait) first_clock.on_pause = start_second;
    const SessionLockTry first = hold_session_lock(
        folder,
        [&](SessionStep step) {
            const SessionStep at = row.second_starts == OneIdTwice::at_the_first_judgment ? SessionStep::sweep_judged
                                                                                          : SessionStep::moving_aside;
            if (row.second_starts != OneIdTwice::within_the_first_wait && step == at) start_second();
        },
        session_lock_wait, first_clock.clock());
    if (second_beside.valid()) second.emplace(second_beside.get());
    ASSERT_TRUE(second.has_value()) << "the second never started";

    // Both at their turns at once: either may come to run, and the other is told (shown in the row's order).
    const auto answers = [&] {
        std::string one = where_it_holds(folder, first);
        std::string other = where_it_holds(folder, *second);
        if (row.second_starts == OneIdTwice::at_the_first_move_for_a_moment && one == row.second) std::swap(one, other);
        return "first: " + one + "; second: " + other;
    };
    std::string said = answers() + "; sessions: " + names_of(data / "sessions");
    const bool ended = sweep_goes_on(sweep);
    said += "; once the sweep " + std::string(ended ? "ended" : "failed") + ": " + names_of(data / "sessions") + "; " +
            answers();

    std::string second_said = row.second;
    if (const auto at = second_said.find("{sessions}"); at != std::string::npos) {
        second_said.replace(at, 10, (data / "sessions").string());
    }
    const std::string both = std::string("first: ") + row.first + "; second: " + second_said;
    EXPECT_EQ(without_sweeper_ids(said), both + "; sessions: 4712 4712.swept*; once the sweep ended: 4712; " + both);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, TwoSessionsOfOneId,
    testing::Values(OneIdTwice{"within_the_first_wait", OneIdTwice::within_the_first_wait, "told another runs",
                               "holds its lock at its name"},
                    OneIdTwice{"at_the_first_judgment", OneIdTwice::at_the_first_judgment, "told another runs",
                               "holds its lock at its name"},
                    OneIdTwice{"at_the_first_move_stalled", OneIdTwice::at_the_first_move_stalled,
                               "holds its lock at its name", "unusable: another process kept {sessions} busy for 15 s"},
                    OneIdTwice{"at_the_first_move_for_a_moment", OneIdTwice::at_the_first_move_for_a_moment,
                               "holds its lock at its name", "told another runs"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two sessions of one process id at one folder: the first, and a second that starts once the first reaches `at` (after
// `meanwhile`, where given, has played its part there) and runs its whole try within that step. Each waits on a clock
// of its own that the test moves; the second is nothing where the first never reached that step.
struct TwoTries {
    SessionLockTry first;
    std::optional<SessionLockTry> second;
};

TwoTries second_starts_at(const fs::path& folder, SessionStep at, const std::function<void()>& meanwhile = {}) {
    SteppedClock first_clock;
    SteppedClock second_clock;
    std::optional<SessionLockTry> second;
    SessionLockTry first = hold_session_lock(
        folder,
        [&](SessionStep step) {
            if (step != at || second) return;
            if (meanwhile) meanwhile();
            second.emplace(hold_session_lock(folder, {}, session_lock_wait, second_clock.clock()));
        },
        session_lock_wait, first_clock.clock());
    return {std::move(first), std::move(second)};
}

// A session that judged a stopped sweep's hold, before its turn to move the folder: the sweep goes on, lets go of the
// folder (emptied, its lock file removed) and stops again before it removes the folder, and a second session of the
// same process id takes the folder, still at its name, meanwhile. The first finds under the turn that the hold it
// judged is gone and leaves the folder to the second, which runs with its lock at its name; the first is told.
TEST(SessionLock, AJudgedSweepsFolderTakenByAnotherSessionBeforeTheMoveStaysAtItsName) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path folder = data / "sessions" / "4712";
    make_session(folder);
    const pid_t sweep = stopped_sweep(data, SweepStep::held, SweepStep::let_go);
    ASSERT_GT(sweep, 0) << "the sweep did not stop";

    const auto [first, second] = second_starts_at(folder, SessionStep::sweep_judged, [&] {
        EXPECT_TRUE(sweep_goes_on_to_its_next_stop(sweep)) << "the sweep did not stop after letting go";
    });
    ASSERT_TRUE(second.has_value()) << "the first never judged the sweep's hold";

    std::string said = "first: " + where_it_holds(folder, first) + "; second: " + where_it_holds(folder, *second) +
                       "; sessions: " + names_of(data / "sessions");
    const bool ended = sweep_goes_on(sweep);
    said += "; once the sweep " + std::string(ended ? "ended" : "failed") + ": " + names_of(data / "sessions") +
            "; second: " + where_it_holds(folder, *second);
    EXPECT_EQ(without_sweeper_ids(said),
              "first: told another runs; second: holds its lock at its name; sessions: 4712; once the sweep ended: "
              "4712; second: holds its lock at its name");
}

// A stale folder of a session's own id whose lock file carries the mark of a sweep killed holding it. The session takes
// the lock and stands (stalled by its file system, say) before it clears the mark; a second session of the same id
// starts then and waits out its whole wait for that marked lock. It never takes the first's hold for a sweep's: the
// first runs with its lock at its name, and the second is refused without moving its folder.
TEST(SessionLock, ALockJustTakenWithAKilledSweepsMarkIsNeverTakenForASweeps) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path folder = data / "sessions" / "4712";
    make_session(folder);
    testkit::write_file(folder / session_lock_name, "s");  // a sweep killed holding it

    const auto [first, second] = second_starts_at(folder, SessionStep::lock_checked);
    ASSERT_TRUE(second.has_value()) << "the first never took its lock";
    EXPECT_EQ(without_sweeper_ids("first: " + where_it_holds(folder, first) + "; second: " +
                                  where_it_holds(folder, *second) + "; sessions: " + names_of(data / "sessions")),
              "first: holds its lock at its name; second: unusable: another process kept " +
                  (data / "sessions").string() + " busy for 15 s; sessions: 4712");
}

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

// A program of the system's own, found on the usual paths: the mount tests need a few.
bool have_program(const std::string& name) {
    for (const char* folder : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        if (::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Starts a program with its output thrown away; the child's id, or -1.
pid_t start_quietly(const std::vector<std::string>& words, bool end_with_parent = false) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (end_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

bool run_quietly(const std::vector<std::string>& words) {
    const pid_t child = start_quietly(words);
    return child > 0 && testkit::wait_for(child) == 0;
}

bool is_mount_point(const fs::path& at) {
    struct stat here, above;
    return ::stat(at.c_str(), &here) == 0 && ::stat(at.parent_path().c_str(), &above) == 0 &&
           here.st_dev != above.st_dev;
}

// Mounts made by a test inside a mount namespace of its own (a forked child's): each goes when the object goes,
// and all of them go with the namespace when the child ends, however it ends (a FUSE daemon is the child's child
// and ends with it).
class OwnMounts {
public:
    // Enters a mount namespace of this process's own, whose mounts no other process sees.
    static bool enter() {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    OwnMounts() = default;
    OwnMounts(const OwnMounts&) = delete;
    OwnMounts& operator=(const OwnMounts&) = delete;
    ~OwnMounts() {
        for (auto at = points_.rbegin(); at != points_.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
        for (const pid_t daemon : daemons_) {
            ::kill(daemon, SIGTERM);
            testkit::wait_for(daemon);
        }
    }

    // Each gives "" when mounted, else what failed.
    std::string tmpfs(const fs::path& at) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") != 0) return "no tmpfs: " + os::error_text(errno);
        points_.push_back(at);
        return {};
    }
    std::string ext4_image(const fs::path& image, const fs::path& at) {
        fs::create_directories(at);
        testkit::write_file(image, "");
        fs::resize_file(image, 64 << 20);
        if (!run_quietly({"mkfs.ext4", "-q", "-F", image.string()})) return "mkfs.ext4 failed";
        if (!run_quietly({"mount", "-o", "loop", image.string(), at.string()})) return "no loop mount";
        points_.push_back(at);
        return {};
    }
    // A FUSE mount with bindfs's default options, which keep an unlinked open file as a hidden one.
    std::string bindfs(const fs::path& from, const fs::path& at) {
        fs::create_directories(from);
        fs::create_directories(at);
        const pid_t daemon = start_quietly({"bindfs", "-f", from.string(), at.string()}, true);
        if (daemon < 0) return "bindfs did not start";
        daemons_.push_back(daemon);
        points_.push_back(at);
        // Ready once the mount is there: a wide bound for a loaded machine, not a verdict.
        for (int look = 0; look < 1200 && !is_mount_point(at); ++look) {
            if (::waitpid(daemon, nullptr, WNOHANG) == daemon) {
                daemons_.pop_back();
                return "bindfs ended";
            }
            std::this_thread::sleep_for(50ms);
        }
        return is_mount_point(at) ? "" : "bindfs did not mount";
    }
    std::string overlay(const fs::path& lower, const fs::path& upper, const fs::path& work, const fs::path& at) {
        for (const fs::path& folder : {lower, upper, work, at}) fs::create_directories(folder);
        const std::string options =
            "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
        if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0) {
            return "no overlay: " + os::error_text(errno);
        }
        points_.push_back(at);
        return {};
    }

private:
    std::vector<fs::path> points_;
    std::vector<pid_t> daemons_;
};

// Runs `work` in a forked child in a mount namespace of its own and gives its answer; what it throws is its answer
// too (the child never goes back into the test runner).
std::string in_own_mounts(const std::function<std::string(OwnMounts& mounts)>& work) {
    return testkit::answer_within_memory(std::uint64_t{4} << 30, [&]() -> std::string {
        try {
            if (!OwnMounts::enter()) return "no mount namespace of its own";
            OwnMounts mounts;
            return work(mounts);
        } catch (const std::exception& error) { return std::string("threw: ") + error.what(); }
    });
}

// A data folder on a file system that a root test can mount: the "sessions" of earlier starts and sweeps in it.
struct SweepMount {
    const char* name;
    const char* program;  // a program the mount needs, or nothing
    const char* device;   // a device the mount needs (opened for reading and writing), or nothing
    // Mounts (in `mounts`) and gives the data folder on the mount, or "" (with `why`) when it cannot.
    std::function<fs::path(OwnMounts& mounts, const fs::path& dir, std::string& why)> mount;
};

void PrintTo(const SweepMount& row, std::ostream* out) { *out << row.name; }

// What earlier starts left in "sessions": ended sessions, and what earlier sweeps left (moved-aside folders, empty
// or with what a file system kept of an open lock file).
void make_stale_sessions(const fs::path& sessions) {
    make_session(sessions / "100");
    make_session(sessions / "200");
    for (int file = 0; file < 50; ++file) testkit::write_file(sessions / "200" / ("f" + std::to_string(file)), "x");
    fs::create_directories(sessions / "300");
    testkit::write_file(sessions / "300" / session_lock_name, "");
    fs::create_directories(sessions / "400.swept9001");
    fs::create_directories(sessions / "401.swept9001-1");
    testkit::write_file(sessions / "401.swept9001-1" / ".fuse_hidden0000000300000001", "");
    testkit::write_file(sessions / "401.swept9001-1" / session_lock_name, "");
}

class SweepOn : public testing::TestWithParam<SweepMount> {};

// Every sweep leaves nothing: a start's sweep of what earlier ones left, and the sweeper of a session that just
// ended (its lock let go a moment before), on each file system.
TEST_P(SweepOn, SessionsIsEmptyAfterEachSweep) {
    const SweepMount& row = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    if (row.program && !have_program(row.program)) {
        GTEST_SKIP() << row.program << " is not installed (scripts/install-deps installs it)";
    }
    if (row.device) {
        const os::Fd device(::open(row.device, O_RDWR | O_CLOEXEC));
        if (!device) GTEST_SKIP() << "no usable " << row.device << " here: " << os::error_text(errno);
    }
    // A machine that cannot make the mount (a container without FUSE or loop devices, say) cannot try the row:
    // that is said as the reason to skip it, never taken for a sweep's failure.
    constexpr std::string_view no_mount = "cannot mount here: ";
    testkit::TempDir dir;
    const std::string said = in_own_mounts([&](OwnMounts& mounts) -> std::string {
        std::string why;
        const fs::path data = row.mount(mounts, dir.path(), why);
        if (data.empty()) return std::string(no_mount) + why;
        const fs::path sessions = data / "sessions";
        make_stale_sessions(sessions);
        sweep_stale_sessions(data, data / "webview");
        std::string answer = "after the start's sweep: [" + without_sweeper_ids(names_of(sessions)) + "]";

        const fs::path folder = sessions / "4712";
        {
            SessionLockTry session = hold_session_lock(folder);
            if (!session.lock) return answer + "; the session had no lock: " + session.failure;
            make_session(folder);
        }
        sweep_session_folder(data, folder, SweepPace{3, 10ms});
        return answer + "; after the sweeper: [" + without_sweeper_ids(names_of(sessions)) + "]";
    });
    if (said.starts_with(no_mount)) GTEST_SKIP() << row.name << " " << said;
    EXPECT_EQ(said, "after the start's sweep: []; after the sweeper: []");
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, SweepOn,
    testing::Values(SweepMount{"tmpfs", nullptr, nullptr,
                               [](OwnMounts& mounts, const fs::path& dir, std::string& why) -> fs::path {
                                   why = mounts.tmpfs(dir / "mnt");
                                   return why.empty() ? dir / "mnt" / "data" : fs::path();
                               }},
                    SweepMount{"ext4_image", "mkfs.ext4", "/dev/loop-control",
                               [](OwnMounts& mounts, const fs::path& dir, std::string& why) -> fs::path {
                                   why = mounts.ext4_image(dir / "image", dir / "mnt");
                                   return why.empty() ? dir / "mnt" / "data" : fs::path();
                               }},
                    SweepMount{"bindfs", "bindfs", "/dev/fuse",
                               [](OwnMounts& mounts, const fs::path& dir, std::string& why) -> fs::path {
                                   why = mounts.bindfs(dir / "backing", dir / "mnt");
                                   return why.empty() ? dir / "mnt" / "data" : fs::path();
                               }},
                    // The folders of earlier starts lie in the overlay's lower layer (as a container image carries
                    // them): no folder of theirs can be moved aside, and every one is removed in place.
                    SweepMount{"overlay_lower_layer", nullptr, nullptr,
                               [](OwnMounts& mounts, const fs::path& dir, std::string& why) -> fs::path {
                                   make_stale_sessions(dir / "lower" / "data" / "sessions");
                                   why = mounts.overlay(dir / "lower", dir / "upper", dir / "work", dir / "mnt");
                                   return why.empty() ? dir / "mnt" / "data" : fs::path();
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// Sweeps stopped (as a debugger or a slow file system holds them) at one of their steps at a stale folder of a
// session's own process id while that session starts, and let go on once it runs: the session holds its lock at its
// own name from its start to the end of the sweeps, whatever the sweep's step, wherever the folder lies.
struct HeldSweep {
    const char* name;
    enum { plain, overlay_lower, mount_point } folder;
    SweepStep stops_at;
    bool odd_lock = false;      // a named pipe stands at the stale folder's session.lock
    bool second_sweep = false;  // another sweep, stopped after its look at the same folder, goes on first
    // Where the sweep goes on to, and stops again, once the session, its wait run out, has opened the lock file the
    // sweep holds.
    std::optional<SweepStep> then_at = std::nullopt;
};

void PrintTo(const HeldSweep& row, std::ostream* out) { *out << row.name; }

class SessionBeside : public testing::TestWithParam<HeldSweep> {};

TEST_P(SessionBeside, AHeldSweepHoldsItsLockAtItsName) {
    const HeldSweep& row = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    testkit::TempDir dir;
    const std::string said = in_own_mounts([&](OwnMounts& mounts) -> std::string {
        std::string why = mounts.tmpfs(dir / "mnt");
        fs::path data = dir / "mnt" / "data";
        const fs::path stale = "sessions/4712";
        switch (row.folder) {
            case HeldSweep::plain: make_session(data / stale); break;
            case HeldSweep::overlay_lower:
                make_session(dir / "mnt" / "lower" / "data" / stale);
                why = mounts.overlay(dir / "mnt" / "lower", dir / "mnt" / "upper", dir / "mnt" / "work",
                                     dir / "mnt" / "ov");
                data = dir / "mnt" / "ov" / "data";
                break;
            case HeldSweep::mount_point:
                why = mounts.tmpfs(data / stale);
                if (why.empty()) make_session(data / stale);
                break;
        }
        if (!why.empty()) return why;
        for (int file = 0; file < 20; ++file) testkit::write_file(data / stale / ("old" + std::to_string(file)), "");
        const fs::path folder = data / stale;
        if (row.odd_lock && ::mkfifo((folder / session_lock_name).c_str(), 0600) != 0) return "no named pipe";

        const pid_t sweep = stopped_sweep(data, row.stops_at, row.then_at);
        if (sweep < 0) return "the sweep did not stop";
        const pid_t second = row.second_sweep ? stopped_sweep(data, SweepStep::looked) : 0;
        if (second < 0) return "the second sweep did not stop";
        // The session's wait runs out while the sweeps stay stopped; it runs before they go on. Only where the
        // folder cannot be moved aside does the session wait on for the sweep: the sweeps then go on, and end,
        // within the session's pause.
        SteppedClock stepped;
        const auto started = stepped.at;
        bool went_on = false;
        std::string ends;
        auto let_the_sweeps_go_on = [&] {
            if (std::exchange(went_on, true)) return;
            if (second > 0 && !sweep_goes_on(second)) ends += "; the second sweep failed";
            if (!sweep_goes_on(sweep)) ends += "; the sweep failed";
        };
        if (row.folder != HeldSweep::plain) {
            stepped.on_pause = [&] {
                if (stepped.at - started > 200ms + 1s) let_the_sweeps_go_on();
            };
        }
        bool opened = false;
        const auto on_open = [&](SessionStep step) {
            // The open whose lock is judged: the session's wait has run out.
            if (step != SessionStep::lock_opened || !row.then_at || stepped.at - started < 200ms) return;
            if (std::exchange(opened, true)) return;
            if (!sweep_goes_on_to_its_next_stop(sweep)) ends += "; the sweep did not stop again";
        };
        const SessionLockTry taken = hold_session_lock(folder, on_open, 200ms, stepped.clock());
        std::string answer = session_answer(folder, taken);
        if (taken.lock) testkit::write_file(folder / "mine", "");
        let_the_sweeps_go_on();
        return without_sweeper_ids(answer + "; once the sweeps ended: " + session_answer(folder, taken) +
                                   "; sessions: " + names_of(data / "sessions") + ends);
    });
    EXPECT_EQ(said,
              "holds its lock in a folder of: session.lock; once the sweeps ended: holds its lock in a folder of: mine "
              "session.lock; sessions: 4712");
}

INSTANTIATE_TEST_SUITE_P(
    Holds, SessionBeside,
    testing::Values(HeldSweep{"stopped_after_its_look", HeldSweep::plain, SweepStep::looked},
                    HeldSweep{"stopped_holding_the_lock", HeldSweep::plain, SweepStep::held},
                    HeldSweep{"stopped_removing", HeldSweep::plain, SweepStep::removing},
                    HeldSweep{"stopped_before_removing_its_lock_file", HeldSweep::plain, SweepStep::unlocking},
                    HeldSweep{"stopped_holding_its_removed_lock_file", HeldSweep::plain, SweepStep::unlocked},
                    // The session, its wait run out, opens the lock file that the sweep then removes, still holding it.
                    HeldSweep{"stopped_holding_the_lock_file_it_removed_under_the_sessions_wait", HeldSweep::plain,
                              SweepStep::unlocking, false, false, SweepStep::unlocked},
                    HeldSweep{"stopped_before_removing_the_folder", HeldSweep::plain, SweepStep::let_go},
                    // Two sweeps and the session at one folder.
                    HeldSweep{"two_sweeps", HeldSweep::plain, SweepStep::held, false, true},
                    HeldSweep{"two_sweeps_one_stopped_removing", HeldSweep::plain, SweepStep::removing, false, true},
                    // A sweep clearing a named pipe from session.lock, under the folder's own flock.
                    HeldSweep{"stopped_clearing_an_odd_lock", HeldSweep::plain, SweepStep::clearing, true},
                    HeldSweep{"stopped_clearing_an_odd_lock_beside_a_second_sweep", HeldSweep::plain,
                              SweepStep::clearing, true, true},
                    // A folder in an overlay's lower layer cannot be moved (EXDEV): the sweep is waited for.
                    HeldSweep{"overlay_lower_layer_stopped_holding_the_lock", HeldSweep::overlay_lower,
                              SweepStep::held},
                    HeldSweep{"overlay_lower_layer_stopped_removing", HeldSweep::overlay_lower, SweepStep::removing},
                    HeldSweep{"overlay_lower_layer_stopped_holding_its_removed_lock_file", HeldSweep::overlay_lower,
                              SweepStep::unlocked},
                    HeldSweep{"overlay_lower_layer_stopped_before_removing_the_folder", HeldSweep::overlay_lower,
                              SweepStep::let_go},
                    // A folder that is a mount point cannot be moved (EBUSY) nor removed.
                    HeldSweep{"mount_point_stopped_holding_the_lock", HeldSweep::mount_point, SweepStep::held},
                    HeldSweep{"mount_point_stopped_removing", HeldSweep::mount_point, SweepStep::removing}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::start
