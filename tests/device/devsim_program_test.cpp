// The devsim program: its help, its start lines, and the commands it reads on standard input.
#include "https_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include "addr/ip_text.hpp"
#include "discovery/datagram.hpp"
#include "pin/fingerprint.hpp"
#include "trust/unit_binding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "testkit/testkit.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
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
    Program program({"--fresh-keys", "--listen", "127.0.0.1:0", "--key", "ed25519", "--password", "secret"});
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

// Sends one discovery request to the program's responder on loopback and gives the decoded reply.
std::optional<pellora::discovery::FindReply> ask(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto request = pellora::discovery::build_discovery_request();
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> buffer(4096);
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    close(fd);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return pellora::discovery::parse_discovery_reply(buffer);
}

std::string after(const std::string& line, const std::string& prefix) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return line.substr(std::min(prefix.size(), line.size()));
}

pellora::trust::Binding binding_of(const pellora::discovery::FindReply& reply) {
    return pellora::trust::check_unit_binding("first", reply.pubkey, reply.serial, reply.signed_pin);
}

std::string pin_of(const pellora::discovery::FindReply& reply) {
    return pellora::pin::colon_hex(std::span<const std::uint8_t, 32>(reply.signed_pin->data(), 32));
}

TEST(DevsimProgram, DiscoveryVouchesForTheCurrentKeyAndTakesItsSwitches) {
    Program program({"--fresh-keys", "--listen", "127.0.0.1:0", "--discovery", "--discovery-port", "0", "--only-ipv4",
                     "--serial", "SN9", "--hostname", "lab gw", "--uptime", "x"});
    program.line();
    std::string key = after(program.line(), "key SHA-256: ");
    program.line();
    const auto port = static_cast<std::uint16_t>(std::stoi(after(program.line(), "discovery on udp port ")));
    const std::string device_key = after(program.line(), "device key: ");
    EXPECT_EQ(after(program.line(), "signed pin SHA-256: "), key) << "the pin of the HTTPS key";
    EXPECT_EQ(program.line(), "ready");

    auto reply = ask(port);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->hostname, "lab gw");
    EXPECT_EQ(reply->serial, "SN9");
    EXPECT_EQ(reply->uptime_secs, 0u);
    EXPECT_EQ(reply->pubkey, device_key);
    EXPECT_EQ(reply->addresses, std::vector<std::string>{"127.0.0.1/8"});
    ASSERT_TRUE(reply->signed_pin);
    EXPECT_EQ(pin_of(*reply), key);
    EXPECT_EQ(binding_of(*reply), pellora::trust::Binding::first);

    program.say("rotate-key");
    key = after(program.line(), "key SHA-256: ");
    program.line();
    EXPECT_EQ(after(program.line(), "device key: "), device_key) << "the device key stays";
    EXPECT_EQ(after(program.line(), "signed pin SHA-256: "), key);
    EXPECT_EQ(program.line(), "ok");
    reply = ask(port);
    EXPECT_EQ(pin_of(*reply), key) << "the signed pin follows the new HTTPS key";
    EXPECT_EQ(binding_of(*reply), pellora::trust::Binding::first);

    struct Switch {
        const char* command;
        pellora::trust::Binding binding;
    };
    for (const Switch& s : {Switch{"sign-form without-zero-byte", pellora::trust::Binding::bad},
                            Switch{"sign-form proper", pellora::trust::Binding::first},
                            Switch{"sign-serial OTHER", pellora::trust::Binding::bad},
                            Switch{"sign-serial -", pellora::trust::Binding::first},
                            Switch{"signed-pin off", pellora::trust::Binding::absent},
                            Switch{"signed-pin on", pellora::trust::Binding::first}}) {
        program.say(s.command);
        EXPECT_EQ(program.line(), "ok") << s.command;
        reply = ask(port);
        ASSERT_TRUE(reply) << s.command;
        EXPECT_EQ(binding_of(*reply), s.binding) << s.command;
    }

    std::string announced = "AB";
    for (int i = 1; i < 32; ++i) announced += ":AB";
    program.say("announce-pin " + announced);
    EXPECT_EQ(after(program.line(), "device key: "), device_key);
    EXPECT_EQ(after(program.line(), "signed pin SHA-256: "), announced);
    EXPECT_EQ(program.line(), "ok");
    reply = ask(port);
    EXPECT_EQ(pin_of(*reply), announced);
    EXPECT_EQ(binding_of(*reply), pellora::trust::Binding::first)
        << "signed, but for a key the device does not present";

    program.say("device-key new");
    EXPECT_NE(after(program.line(), "device key: "), device_key);
    program.line();
    EXPECT_EQ(program.line(), "ok");
    program.say("say hostname renamed");
    EXPECT_EQ(program.line(), "ok");
    program.say("link-local fe80::9");
    EXPECT_EQ(program.line(), "ok");
    reply = ask(port);
    EXPECT_EQ(reply->hostname, "renamed");
    EXPECT_NE(reply->pubkey, device_key);
    ASSERT_TRUE(reply->link_local);
    EXPECT_EQ(pellora::addr::format_ipv6(*reply->link_local), "fe80::9");
    program.say("pad 1600");
    EXPECT_EQ(program.line(), "ok");
    program.say("discovery-stats");
    EXPECT_EQ(nlohmann::json::parse(program.line())["requests"], 10);
    program.say("say nonsense x");
    EXPECT_EQ(program.line().rfind("error: ", 0), 0u);
    program.say("quit");
    EXPECT_EQ(program.wait_exit(), 0);
}

// What a start of the program printed about its keys, read up to "ready".
struct KeysSaid {
    std::string https;   // the HTTPS key's fingerprint
    std::string device;  // the device key
    std::string folder;  // where it keeps them
};

KeysSaid keys_said_until(Program& program, const std::string& last) {
    KeysSaid said;
    for (std::string line = program.line(); line != last; line = program.line()) {
        if (line.empty()) {
            ADD_FAILURE() << "the program ended before saying " << last;
            break;
        }
        if (line.rfind("key SHA-256: ", 0) == 0) said.https = after(line, "key SHA-256: ");
        if (line.rfind("device key: ", 0) == 0) said.device = after(line, "device key: ");
        if (line.rfind("keys kept in ", 0) == 0) said.folder = after(line, "keys kept in ");
    }
    return said;
}

std::vector<std::string> keeping_in(const std::filesystem::path& folder) {
    return {"--keys",      folder.string(),    "--listen", "127.0.0.1:0",
            "--discovery", "--discovery-port", "0",        "--only-ipv4"};
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat about {};
    EXPECT_EQ(::lstat(path.c_str(), &about), 0) << path;
    return about.st_mode & 07777;
}

// A restarted device has the keys it had: its HTTPS key, as rotate-key last left it, and its device key; the
// files that keep them are their owner's alone.
TEST(DevsimProgram, KeepsItsKeysAcrossRestarts) {
    testkit::TempDir dir;
    const auto folder = dir / "keys";
    KeysSaid first;
    {
        Program program(keeping_in(folder));
        first = keys_said_until(program, "ready");
        program.say("quit");
        EXPECT_EQ(program.wait_exit(), 0);
    }
    ASSERT_FALSE(first.https.empty());
    ASSERT_FALSE(first.device.empty());
    EXPECT_EQ(first.folder, folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const char* name : {"https-key.pem", "device-key"}) EXPECT_EQ(mode_of(folder / name), 0600u) << name;

    std::string rotated;
    {
        Program program(keeping_in(folder));
        const KeysSaid again = keys_said_until(program, "ready");
        EXPECT_EQ(again.https, first.https) << "the HTTPS key stays";
        EXPECT_EQ(again.device, first.device) << "the device key stays";
        program.say("rotate-key");
        rotated = keys_said_until(program, "ok").https;
        EXPECT_NE(rotated, first.https);
        program.say("quit");
        EXPECT_EQ(program.wait_exit(), 0);
    }
    Program program(keeping_in(folder));
    const KeysSaid last = keys_said_until(program, "ready");
    EXPECT_EQ(last.https, rotated) << "the rotated key was kept";
    EXPECT_EQ(last.device, first.device);
}

// Whatever stands at a key file's name, the device starts: a damaged file is replaced by a new key, kept from
// then on; a link or a FIFO there is neither followed nor replaced (the key is then this run's alone); the
// temporary file of a devsim killed while writing goes.
TEST(DevsimProgram, StartsWhateverStandsWhereItsKeysGo) {
    enum class Odd { damaged, link, fifo, leftover };
    struct Case {
        const char* name;
        Odd odd;
    };
    for (const Case& c :
         {Case{"https-key.pem", Odd::damaged}, Case{"device-key", Odd::damaged}, Case{"https-key.pem", Odd::link},
          Case{"device-key", Odd::fifo}, Case{".https-key.pem.tmp4194305", Odd::leftover}}) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        const auto folder = dir / "keys";
        std::filesystem::create_directory(folder);
        const auto at = folder / c.name;
        const auto elsewhere = dir / "elsewhere";
        testkit::write_file(elsewhere, "not to be touched");
        switch (c.odd) {
            case Odd::damaged: testkit::write_file(at, "-----BEGIN PRIVATE KEY-----\nAAAA\n"); break;
            case Odd::link: std::filesystem::create_symlink(elsewhere, at); break;
            case Odd::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
            case Odd::leftover: testkit::write_file(at, "half a key"); break;
        }
        KeysSaid first;
        std::string rotated;
        {
            Program program(keeping_in(folder));
            first = keys_said_until(program, "ready");
            program.say("rotate-key");
            rotated = keys_said_until(program, "ok").https;
            program.say("quit");
            EXPECT_EQ(program.wait_exit(), 0);
        }
        EXPECT_EQ(testkit::read_file(elsewhere), "not to be touched");
        Program program(keeping_in(folder));
        const KeysSaid again = keys_said_until(program, "ready");
        switch (c.odd) {
            case Odd::damaged:
            case Odd::leftover:
                EXPECT_EQ(again.https, rotated) << "kept from then on";
                EXPECT_EQ(again.device, first.device) << "kept from then on";
                EXPECT_FALSE(std::filesystem::exists(folder / ".https-key.pem.tmp4194305"));
                break;
            case Odd::link:
                EXPECT_TRUE(std::filesystem::is_symlink(at));
                EXPECT_NE(again.https, rotated) << "not kept";
                EXPECT_EQ(again.device, first.device) << "the other key is kept";
                break;
            case Odd::fifo:
                EXPECT_EQ(std::filesystem::symlink_status(at).type(), std::filesystem::file_type::fifo);
                EXPECT_EQ(again.https, rotated) << "the other key is kept";
                EXPECT_NE(again.device, first.device) << "not kept";
                break;
        }
    }
}

}  // namespace
