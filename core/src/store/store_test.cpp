// Lock files, atomic replacement and whole-file reads, on real files.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"
#include "store/read_file.hpp"
#include "testkit/pipe_rescuer.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace pellora;
namespace fs = std::filesystem;
// The refusal a lock held past its wait says, as its caller gives it.
constexpr std::string_view busy = "Another holder is busy with it.";

std::string pid() { return std::to_string(::getpid()); }

TEST(LockFile, NamesFollowTheStoreAndVaultRules) {
    EXPECT_EQ(store::store_lock_path("/d/addressbook.json"), "/d/addressbook.json.lock");
    EXPECT_EQ(store::store_lock_path("/d/pins-by-device.json"), "/d/pins-by-device.json.lock");
    EXPECT_EQ(store::vault_lock_path("/d/vault.json"), "/d/vault.json.lock");
    EXPECT_EQ(store::vault_lock_path("/d/vault"), "/d/vault.json.lock");
    EXPECT_EQ(store::vault_lock_path("/d/my.vault.bak"), "/d/my.vault.json.lock");
}

TEST(LockFile, StoreLockMakesMissingFoldersAndKeepsContents) {
    testkit::TempDir dir;
    auto lock = store::lock_store_file(dir / "a/b/addressbook.json", busy);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(fs::is_regular_file(dir / "a/b/addressbook.json.lock"));
    EXPECT_FALSE(fs::exists(dir / "a/b/addressbook.json"));

    testkit::write_file(dir / "pins.json.lock", "left by someone");
    {
        auto again = store::lock_store_file(dir / "pins.json", busy);
        ASSERT_TRUE(again) << again.error();
    }
    EXPECT_EQ(testkit::read_file(dir / "pins.json.lock"), "left by someone");
    EXPECT_TRUE(fs::exists(dir / "pins.json.lock"));  // never deleted
}

TEST(LockFile, FailuresSayWhatCouldNotBeDone) {
    testkit::TempDir dir;
    testkit::write_file(dir / "file", "a file where a folder must go");
    auto blocked = store::lock_store_file(dir / "file/sub/addressbook.json", busy);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "cannot create " + (dir / "file/sub").string() + ": Not a directory (os error 20)");

    auto no_folder = store::lock_vault_file(dir / "missing/vault.json", busy);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(),
              "cannot open " + (dir / "missing/vault.json.lock").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    fs::create_directory(dir / "vault.json.lock");
    auto folder = store::lock_vault_file(dir / "vault.json", busy);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "cannot open " + (dir / "vault.json.lock").string() + ": Is a directory (os error 21)");
}

TEST(LockFile, ExcludesAnotherThreadOfTheSameProcessUntilDropped) {
    testkit::TempDir dir;
    auto first = store::lock_store_file(dir / "addressbook.json", busy);
    ASSERT_TRUE(first);
    std::atomic<bool> second_has_it{false};
    std::thread other([&] {
        auto second = store::lock_store_file(dir / "addressbook.json", busy);
        ASSERT_TRUE(second) << second.error();
        second_has_it = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_has_it.load()) << "the second holder did not wait";
    { auto dropped = std::move(*first); }  // dropping the file is the only release
    other.join();
    EXPECT_TRUE(second_has_it.load());
}

// A holder that never lets go (a launcher stopped at a prompt, or frozen) is waited for up to the limit, then the
// wait is refused with the caller's sentence; the lock is taken as usual once it is free, and a wait given up
// leaves nothing holding it. The limit here is short; the holder keeps the lock for the whole wait, so the
// verdict does not hang on the machine's speed.
TEST(LockFile, AWaitForAHolderThatKeepsItIsRefusedAtItsLimit) {
    testkit::TempDir dir;
    const fs::path lock = store::store_lock_path(dir / "addressbook.json");
    auto held = store::lock_store_file(dir / "addressbook.json", busy);
    ASSERT_TRUE(held);
    auto threads = [] {
        std::size_t count = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) count += task.is_directory();
        return count;
    };
    const std::size_t threads_before = threads();
    for (int i = 0; i < 3; ++i) {
        auto waited = store::take_lock(lock, busy, std::chrono::milliseconds(50));
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), busy);
    }
    // A given-up wait leaves nothing behind: no thread still waiting, no descriptor that would take the lock.
    EXPECT_EQ(threads(), threads_before);
    { auto dropped = std::move(*held); }
    auto tried = store::try_lock(lock);
    ASSERT_TRUE(tried) << tried.error();
    EXPECT_TRUE(*tried) << "a given-up wait took the lock once it was free";
    tried->reset();
    auto taken = store::take_lock(lock, busy);
    EXPECT_TRUE(taken) << taken.error();
}

// The wait touches nothing of the process: a handler of any signal that another part of the program installed
// (with restart, which would keep a wait in flock asleep) stays, and the wait still ends at its bound.
TEST(LockFile, AWaitLeavesTheProcesssSignalHandlersAndKeepsItsBound) {
    testkit::TempDir dir;
    const fs::path lock = store::store_lock_path(dir / "addressbook.json");
    auto held = store::lock_store_file(dir / "addressbook.json", busy);
    ASSERT_TRUE(held);
    static std::atomic<int> woken{0};
    struct sigaction mine {};
    mine.sa_handler = [](int) { ++woken; };
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART;
    std::vector<int> signals;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    std::vector<struct sigaction> before(signals.size());
    for (std::size_t i = 0; i < signals.size(); ++i) ASSERT_EQ(::sigaction(signals[i], &mine, &before[i]), 0);

    auto waited = store::take_lock(lock, busy, std::chrono::milliseconds(300));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), busy);
    for (std::size_t i = 0; i < signals.size(); ++i) {
        struct sigaction now {};
        ASSERT_EQ(::sigaction(signals[i], &before[i], &now), 0);
        EXPECT_EQ(now.sa_handler, mine.sa_handler) << "signal " << signals[i] << " was taken over";
    }
    EXPECT_EQ(woken.load(), 0);
}

TEST(LockFile, ATryDoesNotWaitForAnotherHolder) {
    testkit::TempDir dir;
    auto first = store::try_lock(dir / "update.lock");
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    auto second = store::try_lock(dir / "update.lock");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second) << "a second holder got the lock";
    { auto dropped = std::move(**first); }
    auto third = store::try_lock(dir / "update.lock");
    ASSERT_TRUE(third && *third);

    auto no_folder = store::try_lock(dir / "missing" / "update.lock");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(),
              "cannot open " + (dir / "missing/update.lock").string() + ": No such file or directory (os error 2)");
}

// A lock file that another user made, writable by its owner alone (the mode the usual umask gives), in a folder both
// users write (a program folder two users install into): a plain user's try takes it when it is free, and is told
// it is busy, not refused, while its owner holds it. The answer of each try comes back as the child's exit code.
TEST(LockFile, AnotherUsersLockFileExcludesAndIsTakenAllTheSame) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    constexpr uid_t plain_user = 65534;
    testkit::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path lock = dir / "pellora.lock";
    testkit::write_file(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    enum Tried { taken = 10, busy_now = 11, refused = 12, not_a_plain_user = 13 };
    auto try_as_plain_user = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(plain_user, plain_user, plain_user) != 0 ||
                ::setresuid(plain_user, plain_user, plain_user) != 0)
                ::_exit(not_a_plain_user);
            auto tried = store::try_lock(lock);
            ::_exit(!tried ? refused : *tried ? taken : busy_now);
        }
        const int status = testkit::wait_for(child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    {
        auto held = store::try_lock(lock);
        ASSERT_TRUE(held && *held);
        EXPECT_EQ(try_as_plain_user(), busy_now);
    }
    EXPECT_EQ(try_as_plain_user(), taken);
    struct stat kept {};
    ASSERT_EQ(::stat(lock.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_uid, 0u);
    EXPECT_EQ(kept.st_mode & 0777, 0644u);
    EXPECT_EQ(kept.st_size, 0);

    // A lock file this user may neither write nor read is still refused with the reason.
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    EXPECT_EQ(try_as_plain_user(), refused);
}

TEST(AtomicWrite, TemporaryNameReplacesTheExtensionWithThePid) {
    EXPECT_EQ(store::temporary_path("/d/settings.json"), "/d/settings.tmp" + pid());
    EXPECT_EQ(store::temporary_path("/d/addressbook.json"), "/d/addressbook.tmp" + pid());
    EXPECT_EQ(store::temporary_path("/d/known_units"), "/d/known_units.tmp" + pid());
}

TEST(AtomicWrite, CreatesFoldersReplacesWholeAndLeavesNoTemporaryFile) {
    testkit::TempDir dir;
    fs::path target = dir / "data/settings.json";
    ASSERT_TRUE(store::write_atomically(target, "first", {.most_bytes = store::not_read_back}));
    EXPECT_EQ(testkit::read_file(target), "first");
    ASSERT_TRUE(store::write_atomically(target, "second, longer than the first", {.most_bytes = store::not_read_back}));
    EXPECT_EQ(testkit::read_file(target), "second, longer than the first");
    ASSERT_TRUE(store::write_atomically(target, "", {.most_bytes = store::not_read_back}));
    EXPECT_EQ(testkit::read_file(target), "");
    EXPECT_FALSE(fs::exists(store::temporary_path(target)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, SecretsAreReadableByTheOwnerAlone) {
    testkit::TempDir dir;
    // A temporary file left behind with a wider mode must not pass that mode on.
    testkit::write_file(store::temporary_path(dir / "vault.json"), "stale");
    ::chmod(store::temporary_path(dir / "vault.json").c_str(), 0644);
    ASSERT_TRUE(
        store::write_atomically(dir / "vault.json", "{}", {.secret = true, .most_bytes = store::not_read_back}));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "vault.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, ANewFileIsNeverPutOverOneThatIsThere) {
    testkit::TempDir dir;
    auto made =
        store::write_new_atomically(dir / "vault.json", "first", {.secret = true, .most_bytes = store::not_read_back});
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(*made);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "vault.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (const char* other : {"vault.json", "folder"}) {
        if (std::string(other) == "folder") fs::create_directory(dir / "folder");
        auto again = store::write_new_atomically(dir / other, "second", {.most_bytes = store::not_read_back});
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(*again) << other;
    }
    EXPECT_EQ(testkit::read_file(dir / "vault.json"), "first");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_FALSE(fs::exists(store::temporary_path(dir / "vault.json")));
    EXPECT_FALSE(fs::exists(store::temporary_path(dir / "folder")));
}

TEST(AtomicWrite, FailuresLeaveTheTargetAsItWas) {
    testkit::TempDir dir;
    testkit::write_file(dir / "file", "x");
    auto no_folder = store::write_atomically(dir / "file/settings.json", "{}", {.most_bytes = store::not_read_back});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "cannot create " + (dir / "file").string() + ": File exists (os error 17)");

    // The temporary name taken by a folder: the write fails and the target keeps its contents.
    testkit::write_file(dir / "settings.json", "old");
    fs::create_directory(store::temporary_path(dir / "settings.json"));
    auto unwritable = store::write_atomically(dir / "settings.json", "new", {.most_bytes = store::not_read_back});
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), "cannot write " + store::temporary_path(dir / "settings.json").string() +
                                      ": Is a directory (os error 21)");
    EXPECT_EQ(testkit::read_file(dir / "settings.json"), "old");

    // A folder in the target's place cannot be replaced by a file; the temporary file is removed.
    fs::create_directories(dir / "known_units/inside");
    auto unreplaceable = store::write_atomically(dir / "known_units", "line", {.most_bytes = store::not_read_back});
    ASSERT_FALSE(unreplaceable);
    EXPECT_EQ(unreplaceable.error(),
              "cannot replace " + (dir / "known_units").string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(store::temporary_path(dir / "known_units")));
    EXPECT_TRUE(fs::is_directory(dir / "known_units/inside"));
}

TEST(AtomicWrite, ThreadsWritingOneTargetNeverShareTheTemporaryFile) {
    testkit::TempDir dir;
    fs::path target = dir / "settings.json";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            std::string text(4096 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 10; ++i)
                if (!store::write_atomically(target, text, {.most_bytes = store::not_read_back})) ++failures;
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    std::string final_text = testkit::read_file(target);
    ASSERT_GE(final_text.size(), 4096u);
    EXPECT_EQ(final_text, std::string(final_text.size(), final_text[0])) << "a mix of two writes";
    EXPECT_EQ(final_text.size(), 4096u + static_cast<std::size_t>(final_text[0] - 'a'));
}

TEST(SplitWrite, TheTargetChangesOnlyWhenPlacedAndOtherWritersWaitTillThen) {
    testkit::TempDir dir;
    const fs::path target = dir / "addressbook.json";
    testkit::write_file(target, "old");

    std::atomic<bool> other_done{false};
    std::thread other;
    {
        store::SplitWrite split(target, {.most_bytes = store::not_read_back});
        std::thread([&] { ASSERT_TRUE(split.write("new")); }).join();  // on another thread than the one placing it
        EXPECT_EQ(testkit::read_file(store::temporary_path(target)), "new");
        EXPECT_EQ(testkit::read_file(target), "old");

        other = std::thread([&] {
            (void)store::write_atomically(target, "after", {.most_bytes = store::not_read_back});
            other_done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(other_done) << "another writer of the target went ahead of the split write";
        ASSERT_TRUE(split.place());
        EXPECT_EQ(testkit::read_file(target), "new");
    }
    other.join();
    EXPECT_EQ(testkit::read_file(target), "after");
    EXPECT_FALSE(fs::exists(store::temporary_path(target)));
}

TEST(SplitWrite, DroppedOrFailedItLeavesTheTargetAsItWas) {
    testkit::TempDir dir;
    const fs::path target = dir / "addressbook.json";
    testkit::write_file(target, "old");
    {
        store::SplitWrite dropped(target, {.most_bytes = store::not_read_back});
        ASSERT_TRUE(dropped.write("never placed"));
        EXPECT_TRUE(fs::exists(store::temporary_path(target)));
    }
    EXPECT_EQ(testkit::read_file(target), "old");
    EXPECT_FALSE(fs::exists(store::temporary_path(target)));

    // The temporary name taken by a folder: place() gives the write's failure and moves nothing.
    fs::create_directory(store::temporary_path(target));
    {
        store::SplitWrite blocked(target, {.most_bytes = store::not_read_back});
        EXPECT_FALSE(blocked.write("new"));
        auto placed = blocked.place();
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error(),
                  "cannot write " + store::temporary_path(target).string() + ": Is a directory (os error 21)");
    }
    EXPECT_EQ(testkit::read_file(target), "old");
    EXPECT_TRUE(fs::is_directory(store::temporary_path(target)));
}

// A temporary file is alive exactly while its writer holds its lock, whatever the number in its name: the one
// with an ended process's id, with the init process's, with this process's (a launcher of another pid namespace),
// or with a random suffix goes when nobody holds it and stays while another process does. A folder of such a name,
// other targets' files and another kind (a record for the next writer) stay; a write not under the lock sweeps
// nothing.
TEST(AtomicWrite, ASweepRemovesExactlyTheTemporaryFilesWhoseLockIsFree) {
    const std::string ended = std::to_string(testkit::ended_process());
    struct Case {
        std::string name;
        bool held;
        bool goes;
    };
    const std::vector<Case> cases = {
        {"addressbook.tmp" + ended, false, true},        {"addressbook.tmp1", false, true},
        {"addressbook.tmp" + pid(), false, true},        {"addressbook.tmp" + ended + "-00000000deadbeef", false, true},
        {"addressbook.tmp" + ended, true, false},        {"addressbook.tmp1", true, false},
        {"addressbook.tmp" + pid(), true, false},        {"addressbook.tmp" + pid() + "-00000000deadbeef", true, false},
        {"addressbook.tmp" + ended + "x", false, false}, {"settings.tmp" + ended, false, false},
        {"addressbook.import" + ended, false, false},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        const fs::path target = dir / "addressbook.json";
        testkit::write_file(dir / c.name, "theirs");
        std::optional<testkit::LockedByAnotherProcess> writer;
        if (c.held) {
            writer.emplace(dir / c.name);
            ASSERT_TRUE(writer->holds()) << c.name;
        }

        ASSERT_TRUE(store::write_atomically(target, "first", {.most_bytes = store::not_read_back}));
        // A write not under the lock sweeps nothing but what stands at its own first name.
        const bool its_own_name = c.name == store::temporary_path(target).filename().string();
        EXPECT_EQ(fs::exists(dir / c.name), c.held || !its_own_name) << c.name;
        ASSERT_TRUE(
            store::write_atomically(target, "second", {.under_lock = true, .most_bytes = store::not_read_back}));
        EXPECT_EQ(testkit::read_file(target), "second");
        EXPECT_EQ(!fs::exists(dir / c.name), c.goes) << c.name << (c.held ? ", held" : ", free");
        if (fs::exists(dir / c.name)) { EXPECT_EQ(testkit::read_file(dir / c.name), "theirs") << c.name; }
        if (!c.held) continue;

        // Once its writer is gone, the next sweep takes it, the split write's too.
        writer->let_go();
        store::SplitWrite split(target, {.under_lock = true, .most_bytes = store::not_read_back});
        ASSERT_TRUE(split.write("third"));
        // Gone, or this write's own file now stands at its own first name.
        EXPECT_TRUE(!fs::exists(dir / c.name) || (its_own_name && testkit::read_file(dir / c.name) == "third"))
            << c.name;
        ASSERT_TRUE(split.place());
        EXPECT_EQ(testkit::read_file(target), "third");
    }

    testkit::TempDir dir;
    const std::string folder = "addressbook.tmp" + ended;
    fs::create_directory(dir / folder);
    store::remove_abandoned_temporaries(dir / "addressbook.json");
    EXPECT_TRUE(fs::is_directory(dir / folder));
    EXPECT_EQ(store::temporaries(dir / "addressbook.json"), std::vector<fs::path>{dir / folder});
}

// A live writer's temporary file at this process's own first name (a launcher of another pid namespace with the
// same id) is never written over or removed: this write takes another name, the target gets this write's bytes
// whole, and the other writer's file keeps its own. The written file is a secret's, whatever the other's mode.
TEST(AtomicWrite, ALiveWritersFileAtThisProcesssNameIsNeverWrittenOver) {
    testkit::TempDir dir;
    const fs::path target = dir / "vault.json";
    const fs::path theirs = store::temporary_path(target);
    testkit::write_file(theirs, "their half-written vault");
    ::chmod(theirs.c_str(), 0644);
    testkit::LockedByAnotherProcess writer(theirs);
    ASSERT_TRUE(writer.holds());
    for (int round = 0; round < 3; ++round) {
        const std::string mine = "mine " + std::to_string(round);
        ASSERT_TRUE(store::write_atomically(target, mine,
                                            {.secret = true, .under_lock = true, .most_bytes = store::not_read_back}));
        EXPECT_EQ(testkit::read_file(target), mine);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    store::SplitWrite split(target, {.secret = true, .most_bytes = store::not_read_back});
    ASSERT_TRUE(split.write("split"));
    ASSERT_TRUE(split.place());
    EXPECT_EQ(testkit::read_file(target), "split");
    EXPECT_EQ(testkit::read_file(theirs), "their half-written vault");
    // Nothing of this process's writes is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    // A caller that names the file itself is refused rather than writing over it.
    auto named = store::write_flushed(theirs, "over", {.most_bytes = store::not_read_back});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), "cannot write " + theirs.string() + ": File exists (os error 17)");
    EXPECT_EQ(testkit::read_file(theirs), "their half-written vault");
}

// Another user's file at a temporary's name (one who may write into the folder) is that user's: no sweep removes
// it, whether or not it stands at this process's own first name, and a write takes another name; a caller that
// names the file itself is refused. The files keep their bytes and their owner.
TEST(AtomicWrite, AnotherUsersFileAtATemporarysNameIsNeverRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    constexpr uid_t plain_user = 65534;
    testkit::TempDir dir;
    const fs::path target = dir / "settings.json";
    const std::vector<fs::path> theirs = {store::temporary_path(target),
                                          dir / ("settings.tmp" + std::to_string(testkit::ended_process()))};
    for (const fs::path& file : theirs) {
        testkit::write_file(file, "theirs");
        ASSERT_EQ(::chown(file.c_str(), plain_user, plain_user), 0);
    }
    store::remove_abandoned_temporaries(target);
    ASSERT_TRUE(store::write_atomically(target, "mine", {.under_lock = true, .most_bytes = store::not_read_back}));
    EXPECT_EQ(testkit::read_file(target), "mine");
    auto named = store::write_flushed(theirs[0], "over", {.most_bytes = store::not_read_back});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), "cannot write " + theirs[0].string() + ": File exists (os error 17)");
    for (const fs::path& file : theirs) {
        struct stat seen {};
        ASSERT_EQ(::stat(file.c_str(), &seen), 0) << file;
        EXPECT_EQ(seen.st_uid, plain_user) << file;
        EXPECT_EQ(testkit::read_file(file), "theirs") << file;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// A sweep that runs all the time beside a writer (another launcher's start, say) never takes the writer's file,
// not even in the moment between its making and its lock: every write is placed whole.
TEST(AtomicWrite, ASweepBesideAWriterNeverTakesItsFile) {
    testkit::TempDir dir;
    const fs::path target = dir / "settings.json";
    std::atomic<bool> writing{true};
    std::thread sweeper([&] {
        while (writing) store::remove_abandoned_temporaries(target);
    });
    int failures = 0;
    std::string last_failure;
    for (int i = 0; i < 2000; ++i) {
        const std::string text(100 + i % 50, static_cast<char>('a' + i % 26));
        auto written = store::write_atomically(target, text, {.most_bytes = store::not_read_back});
        if (!written) {
            ++failures;
            last_failure = written.error();
        } else if (testkit::read_file(target) != text) {
            ++failures;
            last_failure = "another text in place";
        }
    }
    writing = false;
    sweeper.join();
    EXPECT_EQ(failures, 0) << last_failure;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReadStoreFile, TellsMissingFromUnreadable) {
    testkit::TempDir dir;
    auto missing = store::read_store_file(dir / "none.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto missing_folder = store::read_store_file(dir / "no/none.json");
    ASSERT_TRUE(missing_folder);
    EXPECT_FALSE(missing_folder->has_value());

    testkit::write_file(dir / "a.json", std::string("{\0}", 3));
    auto present = store::read_store_file(dir / "a.json");
    ASSERT_TRUE(present);
    EXPECT_EQ(**present, std::string("{\0}", 3));

    fs::create_directory(dir / "folder.json");
    auto folder = store::read_store_file(dir / "folder.json");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "cannot read " + (dir / "folder.json").string() + ": Is a directory (os error 21)");

    auto under_file = store::read_store_file(dir / "a.json/x");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), "cannot read " + (dir / "a.json/x").string() + ": Not a directory (os error 20)");
}

TEST(ReadStoreFile, RefusesANamedPipeWithoutWaitingForAWriter) {
    testkit::TempDir dir;
    const fs::path pipe = dir / "vault.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto read = [&] {
        testkit::PipeRescuer rescuer(pipe);
        return store::read_store_file(pipe);
    }();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "cannot read " + pipe.string() + ": Invalid argument (os error 22)");
}

// ---------------------------------------------------------------------------------------------------------------
// Lock and temporary files with something else at their names: what another program, a restore or an attacker
// may leave in the data folder.

enum class Planted { named_pipe, dangling_link, link_to_a_file, second_name_of_a_file };

struct Opening {
    const char* name;
    std::string file;      // the name in the data folder that is opened
    const char* sentence;  // how its failure begins
    std::function<Result<void>(const fs::path& data)> open;
};

std::vector<Opening> openings() {
    auto done = [](auto result) -> Result<void> {
        if (!result) return result.failure();
        return ok();
    };
    return {
        {"store_lock", "addressbook.json.lock", "cannot open",
         [=](const fs::path& data) { return done(store::lock_store_file(data / "addressbook.json", busy)); }},
        {"vault_lock", "vault.json.lock", "cannot open",
         [=](const fs::path& data) { return done(store::lock_vault_file(data / "vault.json", busy)); }},
        {"update_lock", "update.lock", "cannot open",
         [=](const fs::path& data) { return done(store::try_lock(data / "update.lock")); }},
        {"secret_write", "vault.tmp" + pid(), "cannot write",
         [](const fs::path& data) {
             return store::write_atomically(data / "vault.json", "{}",
                                            {.secret = true, .most_bytes = store::not_read_back});
         }},
        {"new_file_write", "vault.tmp" + pid(), "cannot write",
         [=](const fs::path& data) {
             return done(store::write_new_atomically(data / "vault.json", "{}", {.most_bytes = store::not_read_back}));
         }},
        {"split_write", "addressbook.tmp" + pid(), "cannot write",
         [](const fs::path& data) {
             store::SplitWrite write(data / "addressbook.json", {.most_bytes = store::not_read_back});
             static_cast<void>(write.write("{}"));  // place() answers with the write's failure
             return write.place();
         }},
    };
}

TEST(UnlikeFiles, AtLockAndTemporaryNamesAreRefusedAtOnceAndNothingOutsideTheDataFolderIsTouched) {
    ::signal(SIGPIPE, SIG_IGN);  // a write into a named pipe whose reader went must fail, not end the test
    for (const Opening& opening : openings()) {
        for (const auto& [planted, what] :
             {std::pair{Planted::named_pipe, "a named pipe"}, std::pair{Planted::dangling_link, "a link to nothing"},
              std::pair{Planted::link_to_a_file, "a link to a file"},
              std::pair{Planted::second_name_of_a_file, "a second name of a file"}}) {
            SCOPED_TRACE(std::string(opening.name) + " meeting " + what);
            testkit::TempDir dir;
            const fs::path data = dir / "data";
            const fs::path at = data / opening.file;
            const fs::path outside = dir / "outside";
            fs::create_directories(data);
            fs::create_directories(outside);
            testkit::write_file(outside / "kept", "someone else's");
            ::chmod((outside / "kept").c_str(), 0644);
            switch (planted) {
                case Planted::named_pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
                case Planted::dangling_link: fs::create_symlink(outside / "made-through-a-link", at); break;
                case Planted::link_to_a_file: fs::create_symlink(outside / "kept", at); break;
                case Planted::second_name_of_a_file: fs::create_hard_link(outside / "kept", at); break;
            }

            const auto started = std::chrono::steady_clock::now();
            auto opened = [&] {
                testkit::PipeRescuer rescuer(at);
                return opening.open(data);
            }();
            // An opening that waits for the lock takes the whole of its limit; one refused at once makes a few
            // system calls, which no loaded machine stretches to that. A wide margin, not a set clock.
            EXPECT_LT(std::chrono::steady_clock::now() - started, store::lock_wait_limit);

            // A second name of a file elsewhere is an ordinary file here: a lock on it changes nothing, and a
            // temporary file of that name is made afresh beside it, never written through it.
            if (planted == Planted::second_name_of_a_file) {
                EXPECT_TRUE(opened) << opened.error();
            } else {
                ASSERT_FALSE(opened);
                const std::string why = planted == Planted::named_pipe
                                            ? "Invalid argument (os error 22)"
                                            : "Too many levels of symbolic links (os error 40)";
                EXPECT_EQ(opened.error(), std::string(opening.sentence) + " " + at.string() + ": " + why);
                // Refused, the thing is left where it was.
                EXPECT_TRUE(fs::is_symlink(at) || fs::is_fifo(at));
            }
            EXPECT_EQ(testkit::read_file(outside / "kept"), "someone else's");
            struct stat kept {};
            ASSERT_EQ(::stat((outside / "kept").c_str(), &kept), 0);
            EXPECT_EQ(kept.st_mode & 0777, 0644u);
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        }
    }
}

// A limit is judged by the file's size before a byte is read: a file of exactly the limit is read whole, one a
// byte longer, or a sparse one of 2 GiB, is refused at once without being held.
TEST(ReadStoreFile, AFileOverItsLimitIsRefusedByItsSize) {
    testkit::TempDir dir;
    const fs::path path = dir / "vault.json";
    struct Case {
        std::uint64_t size;
        std::uint64_t limit;
        bool read;
    };
    for (const Case& c : {Case{0, 0, true}, Case{16, 16, true}, Case{17, 16, false}, Case{1, 0, false},
                          Case{std::uint64_t{2} << 30, 64 << 20, false}}) {
        testkit::write_file(path, "");
        fs::resize_file(path, c.size);
        auto got = store::read_store_file(path, c.limit);
        if (c.read) {
            ASSERT_TRUE(got && *got) << c.size;
            EXPECT_EQ((*got)->size(), c.size);
        } else {
            ASSERT_FALSE(got) << c.size;
            EXPECT_EQ(got.error(), "cannot read " + path.string() + ": File too large (os error 27)");
        }
    }

    // A link to a file that says it is empty and yet never ends: read up to the limit, then refused.
    fs::remove(path);
    fs::create_symlink("/proc/self/pagemap", path);
    auto endless = store::read_store_file(path, 1 << 20);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), "cannot read " + path.string() + ": File too large (os error 27)");
}

}  // namespace
