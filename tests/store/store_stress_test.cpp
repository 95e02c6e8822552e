// Store files shared by many processes: read-modify-write cycles under the lock file lose nothing (and without
// it they do), a writer killed at any moment leaves the old file or the new one, a damaged file is left exactly
// as it was, and a lock goes with its holder's death but never to a child the holder started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace pellora;
namespace fs = std::filesystem;

// Starts the worker with these arguments, its standard error going to `errors`.
pid_t start_worker(const std::vector<std::string>& args, const fs::path& errors) {
    return testkit::start_program(STORE_WORKER, args, errors);
}

using testkit::wait_for;

std::vector<std::string> marks_in(const fs::path& file) {
    auto value = json::parse(testkit::read_file(file));
    EXPECT_TRUE(value) << value.error();
    std::vector<std::string> marks;
    if (value) {
        const json::Value* list = value->find("marks");
        EXPECT_TRUE(list);
        if (list) { EXPECT_TRUE(json::read_value(*list, marks)); }
    }
    return marks;
}

struct Workload {
    int processes;
    int threads;
    int rounds;
    int total() const { return processes * threads * rounds; }
};

// Runs the workers side by side and gives the marks that ended up in the file.
std::vector<std::string> run_adders(const testkit::TempDir& dir, Workload run, bool locked) {
    fs::path file = dir / "data/counter.json";
    std::vector<pid_t> workers;
    for (int p = 0; p < run.processes; ++p) {
        std::vector<std::string> args = {"add", file.string(), "w" + std::to_string(p), std::to_string(run.threads),
                                         std::to_string(run.rounds)};
        if (!locked) args.push_back("unlocked");
        workers.push_back(start_worker(args, dir / ("errors" + std::to_string(p))));
    }
    for (std::size_t p = 0; p < workers.size(); ++p) {
        int status = wait_for(workers[p]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << testkit::read_file(dir / ("errors" + std::to_string(p)));
    }
    return marks_in(file);
}

TEST(StoreStress, ProcessesAndThreadsUnderTheLockFileLoseNothing) {
    testkit::TempDir dir;
    Workload run{4, 3, 8};
    auto marks = run_adders(dir, run, /*locked=*/true);
    std::set<std::string> distinct(marks.begin(), marks.end());
    EXPECT_EQ(marks.size(), static_cast<std::size_t>(run.total()));
    EXPECT_EQ(distinct.size(), marks.size()) << "a mark written twice";
    for (int p = 0; p < run.processes; ++p)
        for (int t = 0; t < run.threads; ++t)
            for (int r = 0; r < run.rounds; ++r)
                EXPECT_TRUE(
                    distinct.count("w" + std::to_string(p) + "/" + std::to_string(t) + "/" + std::to_string(r)));
    EXPECT_TRUE(fs::exists(dir / "data/counter.json.lock"));
}

TEST(StoreStress, WithoutTheLockFileUpdatesAreLost) {
    // The same work without the lock file: writers overwrite each other's changes. This shows that the locked
    // run above would notice a lock that does not exclude.
    testkit::TempDir dir;
    Workload run{4, 3, 8};
    auto marks = run_adders(dir, run, /*locked=*/false);
    EXPECT_LT(marks.size(), static_cast<std::size_t>(run.total()));
    EXPECT_FALSE(fs::exists(dir / "data/counter.json.lock"));
}

TEST(StoreStress, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
    testkit::TempDir dir;
    // Two different complete files, large enough that a write takes a while.
    auto text = [](char fill, std::size_t size) { return "{\n  \"fill\": \"" + std::string(size, fill) + "\"\n}"; };
    const std::string a = text('a', 300000), b = text('b', 500000);
    testkit::write_file(dir / "a", a);
    testkit::write_file(dir / "b", b);
    fs::path target = dir / "addressbook.json";
    testkit::write_file(target, a);

    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        pid_t writer =
            start_worker({"churn", target.string(), (dir / "a").string(), (dir / "b").string()}, dir / "errors");
        std::this_thread::sleep_for(std::chrono::microseconds(5000 + random() % 40000));
        ::kill(writer, SIGKILL);
        int status = wait_for(writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << testkit::read_file(dir / "errors");
        std::string now = testkit::read_file(target);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": a file of " << now.size() << " bytes";
        ASSERT_TRUE(json::parse(now));
    }
}

TEST(StoreStress, ADamagedFileIsReportedAndLeftByteForByte) {
    testkit::TempDir dir;
    fs::create_directories(dir / "data");
    fs::path file = dir / "data/counter.json";
    const std::string damaged = "{\n  \"marks\": [\n    \"w0/0/0\",\n  ]\n}\xEF\xBB";
    testkit::write_file(file, damaged);
    pid_t worker = start_worker({"add", file.string(), "w0", "2", "3"}, dir / "errors");
    int status = wait_for(worker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    std::string said = testkit::read_file(dir / "errors");
    EXPECT_EQ(said, file.string() +
                        " is damaged (trailing comma at line 4 column 3); it was not changed. Move it aside "
                        "to start a new one.\n");
    EXPECT_EQ(testkit::read_file(file), damaged);
}

// Takes the lock in another thread; gives whether it was had within `limit`.
bool lock_within(const fs::path& file, std::chrono::milliseconds limit, std::thread& taker) {
    auto promise = std::make_shared<std::promise<void>>();
    auto had = promise->get_future();
    taker = std::thread([file, promise] {
        auto lock = store::lock_store_file(file, said::book_busy);
        if (lock) promise->set_value();
    });
    return had.wait_for(limit) == std::future_status::ready;
}

TEST(StoreLocks, AHolderThatIsKilledLetsTheNextOneIn) {
    testkit::TempDir dir;
    fs::path file = dir / "pins-by-device.json";
    pid_t holder = start_worker({"hold", file.string(), (dir / "held").string()}, dir / "errors");
    ASSERT_TRUE(testkit::eventually([&] { return fs::exists(dir / "held"); })) << testkit::read_file(dir / "errors");

    std::thread taker;
    EXPECT_FALSE(lock_within(file, std::chrono::milliseconds(200), taker))
        << "the lock did not exclude the other process";
    ::kill(holder, SIGKILL);
    wait_for(holder);
    std::thread second;
    taker.join();  // the waiting taker gets the lock once the holder is gone
    EXPECT_TRUE(lock_within(file, std::chrono::seconds(60), second));
    second.join();
}

TEST(StoreLocks, AChildStartedWhileALockIsHeldDoesNotKeepIt) {
    testkit::TempDir dir;
    fs::path file = dir / "addressbook.json";
    pid_t child = -1;
    {
        auto lock = store::lock_store_file(file, said::book_busy);
        ASSERT_TRUE(lock) << lock.error();
        // A long-lived child started meanwhile inherits no descriptor of the lock file.
        child = start_worker({"hold", (dir / "other.json").string(), (dir / "child-ready").string()}, dir / "errors");
        ASSERT_TRUE(testkit::eventually([&] { return fs::exists(dir / "child-ready"); }));
    }
    std::thread taker;
    bool had = lock_within(file, std::chrono::seconds(60), taker);
    ::kill(child, SIGKILL);
    wait_for(child);
    taker.join();
    EXPECT_TRUE(had) << "the child kept the lock alive";
}

}  // namespace
