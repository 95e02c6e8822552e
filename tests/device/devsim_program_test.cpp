// The devsim program: its help, its start lines, and the commands it reads on standard input.
#include "https_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "testkit/testkit.hpp"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The program with pipes on its standard input and output.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string path = (testkit::binary_dir() / "devsim" / "devsim").string();
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Program() {
        if (to_) fclose(to_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (from_) fclose(from_);
    }
    std::string line() {
        char buffer[65536];
        if (!fgets(buffer, sizeof buffer, from_)) return "";
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string rest() {
        std::string text;
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, from_)) > 0) text.append(buffer, n);
        return text;
    }
    void say(const std::string& command) {
        fputs((command + "\n").c_str(), to_);
        fflush(to_);
    }
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

TEST(DevsimProgram, HelpDescribesOptionsAndCommands) {
    Program program({"--help"});
    const std::string text = program.rest();
    for (const char* word : {"--listen", "--key", "--mode", "rotate-key", "renew-cert", "kick", "down", "stats", "log"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST(DevsimProgram, StartsServesAndTakesCommands) {
    Program program({"--listen", "127.0.0.1:0", "--key", "ed25519", "--password", "secret"});
    std::string listening = program.line();
    ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
    const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
    std::string key = program.line();
    EXPECT_EQ(key.rfind("key SHA-256: ", 0), 0u) << key;
    EXPECT_EQ(key.size(), std::string("key SHA-256: ").size() + 95);
    EXPECT_EQ(program.line().rfind("certificate SHA-256: ", 0), 0u);
    EXPECT_EQ(program.line(), "ready");

    {
        devtest::HttpsClient client("127.0.0.1", port);
        EXPECT_EQ(client.request("POST", "/api/login", R"({"username":"admin","password":"secret"})").status, 200u);
    }
    program.say("stats");
    auto stats = nlohmann::json::parse(program.line());
    EXPECT_EQ(stats["handshakes"], 1);
    EXPECT_EQ(stats["sessions"], 1);
    program.say("kick");
    EXPECT_EQ(program.line(), "ok");
    program.say("rotate-key");
    std::string rotated = program.line();
    EXPECT_NE(rotated, key);
    program.line();
    EXPECT_EQ(program.line(), "ok");
    program.say("log");
    auto log = nlohmann::json::parse(program.line());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["target"], "/api/login");
    program.say("nonsense");
    EXPECT_EQ(program.line().rfind("error: ", 0), 0u);
    program.say("quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
