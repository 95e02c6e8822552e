#include "os/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testkit/testkit.hpp"

namespace pellora::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until the file exists and is complete (the child writes "end" last).
std::string wait_for_report(const fs::path& path) {
    std::string text;
    const auto complete = [&] { return fs::exists(path) && (text = testkit::read_file(path)).ends_with("end\n"); };
    return testkit::eventually(complete) ? text : "no report";
}

// A zombie keeps its /proc entry until it is reaped; a reaped child has none.
bool gone_from_proc(pid_t pid) {
    return testkit::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); });
}

TEST(SpawnDetached, HandsTheLineOnStandardInputAndNothingElse) {
    testkit::TempDir dir;
    auto report = dir / "report";
    // The child lists its own descriptors, copies its standard input and its arguments, then ends.
    // ls lists what it inherited through the shell, with no pipeline whose pipes could show up; the last
    // descriptor it lists (3) is the folder ls itself is reading.
    const std::string script =
        "ls /proc/self/fd > \"$1.tmp\"; "
        "cat >> \"$1.tmp\"; echo \"|$2|$3|\" >> \"$1.tmp\"; echo end >> \"$1.tmp\"; "
        "mv \"$1.tmp\" \"$1\"";

    // A lock held by this process while the child starts must not be held by the child.
    auto lock_path = dir / "addressbook.json.lock";
    int lock_fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    int leaky = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must stay behind all the same

    // The child sleeps on after its report, long enough for the look at the lock below to come while it lives even
    // on a busy machine: a child already gone would hold no lock whatever it inherited.
    auto child = spawn_detached("/bin/sh", {"-c", script + "; sleep 3", "sh", report.string(), "two words", ""},
                                std::string_view("pässword\n"));
    ASSERT_TRUE(child) << child.error();
    ::close(leaky);
    auto text = wait_for_report(report);
    EXPECT_EQ(text, "0\n1\n2\n3\npässword\n|two words||\nend\n");

    ::close(lock_fd);  // released here; the child (still sleeping) must not keep it
    int again = ::open(lock_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
    EXPECT_TRUE(gone_from_proc(*child));
}

TEST(SpawnDetached, WithoutALineStandardInputIsEmpty) {
    testkit::TempDir dir;
    auto report = dir / "report";
    auto child =
        spawn_detached("/bin/sh",
                       {"-c", "cat > \"$1.tmp\"; echo end >> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", report.string()},
                       std::nullopt);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(wait_for_report(report), "end\n");
    EXPECT_TRUE(gone_from_proc(*child));
}

TEST(SpawnDetached, AChildThatIsGoneBeforeTheLineDoesNotTakeThisProcessDown) {
    for (int i = 0; i < 5; ++i) {
        auto child = spawn_detached("/bin/true", {}, std::string(70000, 'x'));  // more than a pipe holds
        ASSERT_TRUE(child) << child.error();
        EXPECT_TRUE(gone_from_proc(*child));
    }
}

TEST(SpawnDetached, AChildThatReadsLessThanItIsHandedDoesNotHoldTheStarter) {
    // The child takes a few bytes of its input, then lives on without reading the rest, which is more than
    // the pipe holds.
    const auto started = std::chrono::steady_clock::now();
    auto child = spawn_detached("/bin/sh", {"-c", "head -c 4 > /dev/null; exec sleep 60"}, std::string(300000, 'x'));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(*child)));  // still there, the rest of its input unread
    ::kill(*child, SIGKILL);
    // A wide margin past the hand-over's wait, below the minute the child lives without reading.
    EXPECT_LT(took, handover_wait + 40s) << "the write waited for the child";
    EXPECT_TRUE(gone_from_proc(*child));
}

TEST(SpawnDetached, AProgramThatCannotStartIsTheSystemsWords) {
    auto child = spawn_detached("/nonexistent/pellora", {}, std::string_view("x\n"));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(SpawnWatched, TheChildIsAskedAboutEndedOrLetGo) {
    testkit::TempDir dir;
    auto report = dir / "report";
    // Standard streams are this process's own; nothing else goes along.
    auto child = spawn_watched("/bin/sh", {"-c",
                                           "ls /proc/self/fd > \"$1.tmp\"; echo end >> \"$1.tmp\"; "
                                           "mv \"$1.tmp\" \"$1\"; exec sleep 30",
                                           "sh", report.string()});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(wait_for_report(report), "0\n1\n2\n3\nend\n");
    EXPECT_EQ(child->has_ended(), ChildState::running);
    const pid_t pid = child->pid();
    child->terminate();
    EXPECT_TRUE(gone_from_proc(pid));
    EXPECT_EQ(child->has_ended(), ChildState::ended);

    auto quick = spawn_watched("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(quick);
    EXPECT_TRUE(testkit::eventually([&] { return quick->has_ended() == ChildState::ended; }));

    // Let go, a child runs on and is reaped when it ends. It lives a few seconds, so that a busy machine still
    // finds it there just after the letting go.
    pid_t let_go_pid;
    {
        auto free = spawn_watched("/bin/sh", {"-c", "sleep 3"});
        ASSERT_TRUE(free);
        let_go_pid = free->pid();
    }
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(let_go_pid)));
    EXPECT_TRUE(gone_from_proc(let_go_pid));

    auto missing = spawn_watched("/nonexistent/pellora", {"--update-token", "x"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pellora::os
