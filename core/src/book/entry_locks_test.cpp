// Entry locks on a real lock file, between real processes and threads.
#include "book/entry_locks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "book/owed_passwords.hpp"
#include "store/atomic_write.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

namespace pellora::book {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view busy = "Another holder is busy with it.";
constexpr std::chrono::milliseconds short_wait{50};

// Whether a holder of its own can take the id's lock now (and lets it go again).
bool free_now(const fs::path& book_path, const std::string& id) {
    EntryLocks probe(book_path);
    auto tried = probe.try_take(id);
    EXPECT_TRUE(tried) << tried.error();
    return tried && *tried;
}

// Two ids whose bytes are in the given order.
std::pair<std::string, std::string> ascending_pair() {
    std::string low = "low", high = "high";
    if (entry_lock_offset(low) > entry_lock_offset(high)) std::swap(low, high);
    return {low, high};
}

// Another process holding the ids' locks, as another launcher holds them, until it is killed or let go.
class HeldByAnotherProcess {
public:
    HeldByAnotherProcess(const fs::path& book_path, const std::vector<std::string>& ids) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            auto locks = lock_entries(book_path, ids, busy, short_wait);
            const char got = locks ? 'y' : 'n';
            (void)!::write(ready[1], &got, 1);
            char none;
            (void)!::read(go[0], &none, 1);  // the parent's end closed, or this child killed
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char got = 'n';
        holds_ = ::read(ready[0], &got, 1) == 1 && got == 'y';
        ::close(ready[0]);
    }
    ~HeldByAnotherProcess() { kill(); }
    bool holds() const { return holds_; }
    // Killed: nothing of the holder runs on, and the system lets go of what it held.
    void kill() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        testkit::wait_for(child_);
        ::close(go_);
        child_ = -1;
    }

private:
    pid_t child_ = -1;
    int go_ = -1;
    bool holds_ = false;
};

TEST(EntryLocks, TheLockFileIsBesideTheBookAndNoSweepTakesIt) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    EXPECT_EQ(entry_locks_path(book_path), dir / "addressbook.entries.lock");
    auto locks = lock_entries(book_path, {"a"});
    ASSERT_TRUE(locks) << locks.error();
    // Neither the temporaries' sweep of the book nor the owed records' take the lock file for one of theirs.
    store::remove_abandoned_temporaries(book_path);
    locks->release_all();
    store::remove_abandoned_temporaries(book_path);
    EXPECT_TRUE(fs::is_regular_file(dir / "addressbook.entries.lock"));
    EXPECT_EQ(fs::file_size(dir / "addressbook.entries.lock"), 0u);
}

// The byte of an id is the same in every version and every process: it is part of the file's format.
TEST(EntryLocks, AnIdsByteIsFixed) {
    EXPECT_EQ(entry_lock_offset(""),
              (0xcbf29ce484222325u ^ (0xcbf29ce484222325u >> 24) ^ (0xcbf29ce484222325u >> 48)) % entry_lock_bytes);
    for (const std::string id : {"a", "0123456789abcdef", "entry with a long name and more"})
        EXPECT_LT(entry_lock_offset(id), entry_lock_bytes);
    EXPECT_NE(entry_lock_offset("a"), entry_lock_offset("b"));
}

// Another launcher's hold excludes, id by id, and what a killed holder held is free at once.
TEST(EntryLocks, AnotherProcessesLockExcludesUntilItEnds) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    HeldByAnotherProcess other(book_path, {"a", "b"});
    ASSERT_TRUE(other.holds());
    EXPECT_FALSE(free_now(book_path, "a"));
    EXPECT_FALSE(free_now(book_path, "b"));
    EXPECT_TRUE(free_now(book_path, "c"));
    auto refused = lock_entries(book_path, {"c", "a"}, busy, short_wait);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), busy);
    EXPECT_TRUE(free_now(book_path, "c")) << "a refused take kept part of what it took";
    other.kill();
    auto taken = lock_entries(book_path, {"c", "a", "b"}, busy, short_wait);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->holds("a") && taken->holds("b") && taken->holds("c"));
}

// Two threads of one process, each with its own holder, exclude each other: the lock is the descriptor's, not the
// process's. Another holder of the process is told the id is taken; a waiter is let in only once the first holder
// has let go, and then within its bound.
TEST(EntryLocks, TwoThreadsOfOneProcessExcludeEachOther) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    auto first = lock_entries(book_path, {"a"});
    ASSERT_TRUE(first);
    EXPECT_FALSE(free_now(book_path, "a")) << "another holder of this process was given the lock";
    std::atomic<bool> let_go{false};
    std::atomic<bool> taken_after_let_go{false};
    std::atomic<bool> second_has_it{false};
    std::thread other([&] {
        auto second = lock_entries(book_path, {"a"});
        EXPECT_TRUE(second) << second.error();
        // Read as the take returns: true only when the first holder had let go before.
        taken_after_let_go = let_go.load();
        second_has_it = static_cast<bool>(second);
    });
    // The waiter is at its lock (its descriptor open, holding nothing), or past it already.
    ASSERT_TRUE(testkit::eventually([&] { return testkit::waits_for_a_lock(::getpid()) || second_has_it; }));
    // Another descriptor of the same file closed in this process (a probe) lets go of nothing.
    EXPECT_FALSE(free_now(book_path, "a"));
    let_go = true;
    first->release("a");
    other.join();
    EXPECT_TRUE(second_has_it.load());
    EXPECT_TRUE(taken_after_let_go.load()) << "the second holder took the lock while the first held it";
}

// A take waits for the lowest byte first, holding nothing above it meanwhile: two holders of overlapping ids never
// wait on each other in a circle, whatever order their callers name the ids in.
TEST(EntryLocks, BytesAreTakenInAscendingOrder) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    const auto [low, high] = ascending_pair();
    auto holder = lock_entries(book_path, {low});
    ASSERT_TRUE(holder);
    std::atomic<bool> took{false};
    std::thread waiter([&, high = high, low = low] {
        auto both = lock_entries(book_path, {high, low});
        EXPECT_TRUE(both) << both.error();
        took = static_cast<bool>(both);
    });
    // The waiter is under way: its descriptor is open. However long it waits for the low byte, the high one stays
    // free.
    ASSERT_TRUE(testkit::eventually([&] { return testkit::waits_for_a_lock(::getpid()) || took; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(free_now(book_path, high)) << "the waiter took a higher byte before a lower one";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    holder->release_all();
    waiter.join();
    EXPECT_TRUE(took.load());
}

// Holders of overlapping ids named in opposite orders, over and over: every take ends with the locks.
TEST(EntryLocks, OverlappingTakesInAnyOrderAllEnd) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) ids.push_back("entry-" + std::to_string(i));
    std::atomic<int> refused{0};
    auto worker = [&](int seed) {
        for (int round = 0; round < 100 && refused == 0; ++round) {
            std::vector<std::string> mine;
            for (int k = 0; k < 6; ++k) mine.push_back(ids[(seed * 5 + round * 7 + k * (seed + 1)) % ids.size()]);
            if (seed % 2) std::reverse(mine.begin(), mine.end());
            // A bound far beyond any turn here: only a circle of waits reaches it.
            auto locks = lock_entries(book_path, mine, busy, std::chrono::seconds(5));
            if (!locks) ++refused;
        }
    };
    std::vector<std::thread> threads;
    for (int seed = 0; seed < 4; ++seed) threads.emplace_back(worker, seed);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 0);
}

// A lock kept past the bound refuses the whole take with the caller's sentence: nothing of it is held, and a holder
// that already had other ids keeps exactly those.
TEST(EntryLocks, ALockKeptPastTheBoundRefusesTheWholeTake) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    auto other = lock_entries(book_path, {"b"});
    ASSERT_TRUE(other);
    EntryLocks mine(book_path);
    ASSERT_TRUE(mine.take({"z"}));
    auto refused = mine.take({"a", "b", "c"}, busy, short_wait);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), busy);
    EXPECT_TRUE(mine.holds("z"));
    EXPECT_FALSE(mine.holds("a") || mine.holds("b") || mine.holds("c"));
    EXPECT_TRUE(free_now(book_path, "a"));
    EXPECT_TRUE(free_now(book_path, "c"));
    EXPECT_FALSE(free_now(book_path, "z"));
    auto tried = mine.try_take("b");
    ASSERT_TRUE(tried);
    EXPECT_FALSE(*tried);
    other->release_all();
    EXPECT_TRUE(mine.take({"a", "b", "c"}, busy, short_wait));
}

// Two ids on one byte only take turns; one holder may hold both, and letting go of one keeps the other's.
TEST(EntryLocks, IdsSharingAByteTakeTurnsAndAHolderMayHoldBoth) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    std::unordered_map<std::uint64_t, std::string> seen;
    std::string one, two;
    for (int i = 0; two.empty(); ++i) {
        std::string id = "id-" + std::to_string(i);
        auto [at, fresh] = seen.emplace(entry_lock_offset(id), id);
        if (!fresh) one = at->second, two = id;
    }
    auto both = lock_entries(book_path, {one, two, one});
    ASSERT_TRUE(both) << both.error();
    EXPECT_FALSE(free_now(book_path, two));
    both->release(one);
    EXPECT_TRUE(both->holds(two));
    EXPECT_FALSE(free_now(book_path, one)) << "letting go of one id let go of another on its byte";
    both->release(two);
    EXPECT_TRUE(free_now(book_path, one));
}

// The lock file is opened as every lock file is: a named pipe or a link in its place is refused at once.
TEST(EntryLocks, AnythingButARegularFileAtTheNameIsRefusedAtOnce) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    ASSERT_EQ(::mkfifo((dir / "addressbook.entries.lock").c_str(), 0600), 0);
    auto pipe = lock_entries(book_path, {"a"});
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error(),
              "cannot open " + (dir / "addressbook.entries.lock").string() + ": Invalid argument (os error 22)");
    fs::remove(dir / "addressbook.entries.lock");
    testkit::write_file(dir / "elsewhere", "");
    fs::create_symlink(dir / "elsewhere", dir / "addressbook.entries.lock");
    auto link = lock_entries(book_path, {"a"});
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().starts_with("cannot open ")) << link.error();
}

// The ranges another holder has on the lock file, asked of the kernel through a description of this process's own
// (which holds nothing, so every range of the other holder conflicts with it): each answer is the holder's range that
// starts lowest at or past the byte asked from.
std::size_t ranges_held(const fs::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << lock_file;
    std::size_t count = 0;
    for (off_t from = 0; fd >= 0;) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = from;
        probe.l_len = 0;  // to the end
        if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
            ADD_FAILURE() << "F_OFD_GETLK: " << std::strerror(errno);
            break;
        }
        if (probe.l_type == F_UNLCK) break;
        ++count;
        if (probe.l_len == 0) break;
        from = probe.l_start + probe.l_len;
    }
    if (fd >= 0) ::close(fd);
    return count;
}

std::vector<std::string> numbered(std::string_view prefix, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(std::string(prefix) + std::to_string(i));
    return ids;
}

// An import holds the locks of every entry it changes for as long as its credential-store calls last: the entries
// it leaves alone stay free but for the rare one on a byte it holds, and a take of many thousands holds every one
// of its ids in a bounded number of ranges (the kernel's cost of a take grows with the square of its ranges).
TEST(EntryLocks, ABigTakeHoldsAllItsIdsInFewRangesAndLeavesOthersFree) {
    testkit::TempDir dir;
    const fs::path book_path = dir / "addressbook.json";
    const std::vector<std::string> others = numbered("other-", 1000);
    for (const int count : {1000, 10000}) {
        SCOPED_TRACE(count);
        const std::vector<std::string> ids = numbered("entry-", count);
        HeldByAnotherProcess import(book_path, ids);
        ASSERT_TRUE(import.holds());
        const std::size_t ranges = ranges_held(entry_locks_path(book_path));
        EXPECT_GE(ranges, 1u);
        EXPECT_LE(ranges, most_ranges_in_a_take);
        int held = 0;
        for (const std::string& id : ids) held += free_now(book_path, id) ? 0 : 1;
        EXPECT_EQ(held, count) << "an id of the take was left free";
        int free_others = 0;
        for (const std::string& id : others) free_others += free_now(book_path, id) ? 1 : 0;
        // A thousand ids hardly ever share a byte with another entry; ten thousand, their gaps filled, leave most
        // other entries free (about four in five).
        EXPECT_GE(free_others, count == 1000 ? 990 : 600);
    }
}

}  // namespace
}  // namespace pellora::book
