// The launcher and a session process crash as any program may: neither leaves a core dump, which would carry
// the unlocked vault's passwords to disk, even where the person's limits allow dumps. Each is started for real
// on an X display of its own (under tests/e2e/lib/with-xvfb), in a private network namespace.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program in `folder` with core dumps allowed without limit, as a person's shell may allow them.
pid_t start_with_dumps_allowed(const fs::path& program, const std::vector<std::string>& words, const fs::path& folder) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& word : all) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string errors = (folder / "stderr").string();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    rlimit allowed{};
    ::getrlimit(RLIMIT_CORE, &allowed);
    allowed.rlim_cur = allowed.rlim_max = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_CORE, &allowed) != 0) ::_exit(91);
    if (::chdir(folder.c_str()) != 0 || !std::freopen(errors.c_str(), "w", stderr)) ::_exit(92);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(93);
}

// The line "Max core file size" of the process's limits: its soft and hard values as written there.
std::string core_limits_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::istringstream fields(line.substr(18));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "(none)";
}

bool any_core_file_in(const fs::path& folder) {
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().rfind("core", 0) == 0) return true;
    return false;
}

struct Role {
    const char* what;
    std::vector<std::string> words;
    // The folder the process's web view makes once its window is up, under the install folder.
    std::function<fs::path(pid_t)> web_view_folder;
};

TEST(LauncherCrash, NeitherTheLauncherNorASessionProcessWritesACoreDump) {
    if (!cli::in_private_network()) GTEST_SKIP() << "run inside scripts/netns (a private network namespace)";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "run under tests/e2e/lib/with-xvfb";
    const std::vector<Role> roles = {
        {"the launcher", {}, [](pid_t) { return fs::path("data/webview"); }},
        {"a session process",
         {"--new-session"},
         [](pid_t pid) { return fs::path("data/sessions") / std::to_string(pid); }},
    };
    for (const Role& role : roles) {
        SCOPED_TRACE(role.what);
        testkit::TempDir dir;
        const fs::path program = cli::install_copy(dir / "bin");
        const pid_t pid = start_with_dumps_allowed(program, role.words, dir.path());
        ASSERT_GT(pid, 0);
        const fs::path up = dir / "bin" / role.web_view_folder(pid);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(up) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(fs::exists(up)) << "the window did not come up: " << testkit::read_file(dir / "stderr");

        EXPECT_EQ(core_limits_of(pid), "0 0");
        ::kill(pid, SIGSEGV);
        const int status = testkit::wait_for(pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "ended with " << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        EXPECT_FALSE(WCOREDUMP(status)) << "the kernel wrote a core dump";
        EXPECT_FALSE(any_core_file_in(dir.path()));
    }
}

}  // namespace
