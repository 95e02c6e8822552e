// The vault shared by several real processes over one data folder: two making a vault at once leave exactly
// one, passwords put and removed by four processes while a fifth keeps unlocking (and so pruning) are all there
// that the address book keeps, a process killed in the middle of its writes leaves vault.json whole (the
// old or the new one) and its lock file free, and an export carries the passwords another process kept in the
// vault after the exporting one unlocked it.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "book/book_file.hpp"
#include "json/reader.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"
#include "transfer/export_file.hpp"
#include "vault/vault.hpp"

namespace {

using namespace pellora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string master = "the master password of these tests";

pid_t start_worker(const std::vector<std::string>& args, const fs::path& dir, const std::string& name) {
    return testkit::start_program(VAULT_WORKER, args, dir / (name + ".err"), dir / (name + ".out"));
}

// Waits for a worker and checks that it ended by itself with code 0.
void finished(pid_t pid, const fs::path& dir, const std::string& name) {
    const int status = testkit::wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " ended with " << status << ": " << testkit::read_file(dir / (name + ".err"));
}

std::map<std::string, std::string> opened_with(const fs::path& vault_json, const std::string& password) {
    auto opened = vault::unlock_vault_job(vault_json, cred::Secret(password));
    EXPECT_TRUE(opened) << opened.error();
    std::map<std::string, std::string> out;
    if (opened)
        for (const auto& [id, kept] : opened->secrets) out[id] = kept.text();
    return out;
}

// Whether the lock file can be taken within a few seconds (nobody holds it any more).
bool lock_is_free(const fs::path& vault_json) {
    auto taken =
        std::async(std::launch::async, [&] { return store::lock_vault_file(vault_json, said::vault_busy).ok(); });
    return taken.wait_for(10s) == std::future_status::ready && taken.get();
}

TEST(VaultProcesses, TwoMakingAVaultAtOnceLeaveExactlyOne) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        testkit::TempDir dir;
        fs::create_directory(dir / "data");
        const fs::path vault_json = dir / "data/vault.json";
        const std::vector<std::string> masters = {"first master password", "second master password"};
        std::vector<pid_t> workers;
        for (int w = 0; w < 2; ++w)
            workers.push_back(
                start_worker({"create", (dir / "data").string(), masters[w]}, dir.path(), "w" + std::to_string(w)));
        std::vector<std::string> answers;
        for (int w = 0; w < 2; ++w) {
            finished(workers[w], dir.path(), "w" + std::to_string(w));
            answers.push_back(testkit::read_file(dir / ("w" + std::to_string(w) + ".out")));
        }
        const std::string refusal = "refused: " + vault_json.string() + " already exists; unlock it instead\n";
        const int winner = answers[0] == "null\n" ? 0 : 1;
        EXPECT_EQ(answers[winner], "null\n");
        EXPECT_EQ(answers[1 - winner], refusal);
        EXPECT_TRUE(opened_with(vault_json, masters[winner]).empty());
        auto loser = vault::unlock_vault_job(vault_json, cred::Secret(masters[1 - winner]));
        ASSERT_FALSE(loser);
        EXPECT_EQ(loser.error(), "The master password is wrong, or the vault file has been altered.");
        EXPECT_TRUE(lock_is_free(vault_json));
    }
}

TEST(VaultProcesses, FourKeepingAndAFifthUnlockingLoseNothingTheBookKeeps) {
    testkit::TempDir dir;
    fs::create_directory(dir / "data");
    const fs::path data = dir / "data";
    ASSERT_TRUE(vault::create_vault_job(data / "vault.json", cred::Secret(master)));

    std::vector<pid_t> keepers;
    for (int w = 0; w < 4; ++w)
        keepers.push_back(start_worker({"keep", data.string(), master, "k" + std::to_string(w), "12"}, dir.path(),
                                       "k" + std::to_string(w)));
    pid_t unlocker = start_worker({"unlock", data.string(), master, "8"}, dir.path(), "unlocker");

    std::map<std::string, std::string> expected;
    for (int w = 0; w < 4; ++w) {
        const std::string name = "k" + std::to_string(w);
        finished(keepers[w], dir.path(), name);
        std::istringstream lines(testkit::read_file(dir / (name + ".out")));
        for (std::string line; std::getline(lines, line);) {
            auto blank = line.find(' ');
            ASSERT_NE(blank, std::string::npos) << line;
            expected[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    finished(unlocker, dir.path(), "unlocker");
    std::string eight_unlocks;
    for (int i = 0; i < 8; ++i) eight_unlocks += "null\n";
    EXPECT_EQ(testkit::read_file(dir / "unlocker.out"), eight_unlocks);
    EXPECT_EQ(expected.size(), 4u * 8u) << "each keeper keeps 8 of its 12 entries";

    EXPECT_EQ(opened_with(data / "vault.json", master), expected);
    auto book = book::read_book(data / "addressbook.json");
    ASSERT_TRUE(book) << book.error();
    std::set<std::string> in_book;
    for (const book::Entry& entry : book->entries) in_book.insert(entry.id);
    std::set<std::string> kept;
    for (const auto& [id, password] : expected) kept.insert(id);
    EXPECT_EQ(in_book, kept);
}

TEST(VaultProcesses, AProcessKilledWhileWritingLeavesAWholeVaultAndItsLockFree) {
    testkit::TempDir dir;
    fs::create_directory(dir / "data");
    const fs::path data = dir / "data";
    ASSERT_TRUE(vault::create_vault_job(data / "vault.json", cred::Secret(master)));
    std::mt19937 pick(20261214);
    std::uniform_int_distribution<int> after_ms(0, 300);
    std::set<std::string> contents;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string before = testkit::read_file(data / "vault.json");
        pid_t churn = start_worker({"churn", data.string(), master}, dir.path(), "churn");
        // Once it has unlocked (a key derivation) and is writing, at a moment of its writes picked at random.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (testkit::read_file(data / "vault.json") == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(pick)));
        ::kill(churn, SIGKILL);
        const int status = testkit::wait_for(churn);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended early: " << testkit::read_file(dir / "churn.err");
        EXPECT_TRUE(lock_is_free(data / "vault.json"));
        auto opened = vault::unlock_vault_job(data / "vault.json", cred::Secret(master));
        ASSERT_TRUE(opened) << opened.error();
        auto book = book::read_book(data / "addressbook.json");
        ASSERT_TRUE(book) << book.error();
        contents.insert(testkit::read_file(data / "vault.json"));
    }
    EXPECT_GT(contents.size(), 1u) << "the worker wrote vault.json between the kills";
}

// A launcher unlocks the vault; another sharing the data folder then keeps five passwords there. The first
// one's export with passwords carries all five, as vault.json holds them, not its own map of before.
TEST(VaultProcesses, AnExportCarriesThePasswordsAnotherProcessKeptSinceItUnlocked) {
    testkit::TempDir dir;
    fs::create_directory(dir / "data");
    const fs::path data = dir / "data";
    ASSERT_TRUE(vault::create_vault_job(data / "vault.json", cred::Secret(master)));
    const std::string passphrase = "the passphrase of this export";

    pid_t exporter =
        start_worker({"export", data.string(), master, (dir / "go").string(), passphrase}, dir.path(), "exporter");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (testkit::read_file(dir / "exporter.out").find("unlocked") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(testkit::read_file(dir / "exporter.out").find("unlocked"), std::string::npos)
        << testkit::read_file(dir / "exporter.err");

    // Seven rounds, two of them deleting an entry saved before: five entries kept in the vault remain.
    finished(start_worker({"keep", data.string(), master, "k", "7"}, dir.path(), "keeper"), dir.path(), "keeper");
    std::map<std::string, std::string> kept;
    std::istringstream lines(testkit::read_file(dir / "keeper.out"));
    for (std::string line; std::getline(lines, line);) {
        const auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        kept[line.substr(0, blank)] = line.substr(blank + 1);
    }
    ASSERT_EQ(kept.size(), 5u);

    testkit::write_file(dir / "go", "");
    finished(exporter, dir.path(), "exporter");
    std::istringstream answers(testkit::read_file(dir / "exporter.out"));
    std::string line, answer;
    while (std::getline(answers, line)) answer = line;
    auto path = json::parse(answer);
    ASSERT_TRUE(path && path->is_string()) << answer;
    auto opened = transfer::open_export(testkit::read_file(path->text), passphrase);
    ASSERT_TRUE(opened) << opened.error();
    std::map<std::string, std::string> carried;
    for (const auto& [id, password] : opened->passwords) carried[id] = password.text();
    EXPECT_EQ(carried, kept);
    ASSERT_EQ(opened->entries.size(), 5u);
    for (const book::Entry& entry : opened->entries) EXPECT_EQ(entry.store, book::Store::vault) << entry.id;
}

}  // namespace
