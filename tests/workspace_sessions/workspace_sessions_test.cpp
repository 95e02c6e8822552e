// workspace_open starts the real program once per entry and hands each its vault password on standard input.
// A session reads at most a line's limit of it; the rest of a longer password stays unread in the pipe while
// the session lives on. The launcher's write must not wait for that session: workspace_open answers and
// starts every session of the workspace.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "testkit/store_commands_fixture.hpp"
#include "program.hpp"
#include "start/stdin_handover.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The session folders under `sessions` whose lock is held now: each is a live session's.
std::set<std::string> held_session_folders(const fs::path& sessions) {
    std::set<std::string> held;
    std::error_code missing;
    for (const auto& item : fs::directory_iterator(sessions, missing)) {
        const int fd = ::open((item.path() / "session.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held.insert(item.path().filename().string());
        ::close(fd);
    }
    return held;
}

TEST(WorkspaceSessions, EveryVaultPasswordLengthIsHandedAndEverySessionStarts) {
    if (!cli::in_private_network()) GTEST_SKIP() << "run inside scripts/netns (a private network namespace)";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "run under tests/e2e/lib/with-xvfb";
    testkit::TempDir dir;
    const fs::path program = cli::install_copy(dir / "bin");
    const fs::path data = dir / "bin" / "data";  // the sessions' data folder: beside the executable
    fs::create_directories(data);

    const std::size_t cap = start::handed_line_limit;
    const std::vector<std::size_t> lengths = {cap - 1, cap, 2 * cap, 4 * cap};
    std::vector<book::Entry> entries;
    book::Workspace workspace{"w", "W", {}};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string id = "e" + std::to_string(i);
        entries.push_back(book::Entry{id, "E" + std::to_string(i), "127.0.0.1:9", "admin", book::Store::vault, ""});
        workspace.entries.push_back(id);
    }
    testkit::write_file(data / "addressbook.json", book::book_text(entries, {workspace}));

    std::string answer;
    {
        testing::Process launcher(data);
        const_cast<state::StartFacts&>(launcher.state.facts).executable = program;
        launcher.vault.unlock();
        for (std::size_t i = 0; i < lengths.size(); ++i)
            launcher.vault.keep(entries[i].id, std::string(lengths[i], 'p'));

        const auto started = std::chrono::steady_clock::now();
        auto called = std::async(std::launch::async,
                                 [&] { return launcher.text("workspace_open", R"({"id":"w","lang":"en"})"); });
        const bool answered = called.wait_for(4 * os::handover_wait + 10s) == std::future_status::ready;
        if (!answered) {
            // The write waits for a session that will never read the rest: ending the sessions frees it.
            for (pid_t child : testkit::children()) ::kill(child, SIGKILL);
        }
        answer = called.get();
        EXPECT_TRUE(answered) << "workspace_open waited for a session to read the rest of its password";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4 * os::handover_wait + 10s);
    }
    EXPECT_EQ(answer, R"({"started":4,"waiting":[],"left_out":0})");

    // Every session comes up and holds its folder.
    std::set<std::string> held;
    testkit::eventually(
        [&] {
            held = held_session_folders(data / "sessions");
            return held.size() >= lengths.size();
        },
        30s);
    EXPECT_EQ(held.size(), lengths.size());
    for (pid_t child : testkit::children()) ::kill(child, SIGKILL);
    EXPECT_TRUE(testkit::no_children_soon());
}

}  // namespace
}  // namespace pellora::commands
