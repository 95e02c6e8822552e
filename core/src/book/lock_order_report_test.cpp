// The lock files as ThreadSanitizer sees them. In the build made with it, every lock file and the entries' locks are
// locks to it: two of them taken in both orders, or a lock file and a mutex, are reported as a lock-order inversion,
// as two mutexes are, by threads that never wait on each other. Each case runs in a forked child of its own (an
// order once seen stays seen), whose standard error is what the sanitizer said.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "book/entry_locks.hpp"
#include "store/lock_file.hpp"
#include "testkit/testkit.hpp"

namespace pellora::book {
namespace {

namespace fs = std::filesystem;
using Step = std::function<void()>;

struct Seen {
    std::string said;  // the child's standard error
    int status = 0;    // as waitpid gives it
};

// What the child said while it ran the steps, each in a thread of its own, one after another.
Seen in_a_child(const std::vector<Step>& steps) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {"pipe: " + std::string(strerror(errno)), -1};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDERR_FILENO);
        for (const Step& step : steps) std::thread(step).join();
        ::_exit(0);
    }
    ::close(ends[1]);
    Seen seen;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;)
        if (got > 0)
            seen.said.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    ::close(ends[0]);
    while (::waitpid(child, &seen.status, 0) < 0 && errno == EINTR) {}
    return seen;
}

// A step that cannot go as the case has it ends the child with a word of it, which fails the case.
void require(bool holds, const char* what) {
    if (holds) return;
    ::dprintf(STDERR_FILENO, "not as the case has it: %s\n", what);
    ::_exit(3);
}

store::LockFile take(const fs::path& lock_path) {
    auto lock = store::take_lock(lock_path, "busy");
    require(static_cast<bool>(lock), "a lock file taken");
    return std::move(*lock);
}

EntryLocks take_entry(const fs::path& book_path, const std::string& id) {
    auto locks = lock_entries(book_path, {id});
    require(static_cast<bool>(locks), "an entry's lock taken");
    return std::move(*locks);
}

TEST(LockOrderReport, LockFilesTakenInBothOrdersAreReportedAsAnInversion) {
#if !defined(PELLORA_TSAN_LOCKS)
    GTEST_SKIP() << "only the ThreadSanitizer build tells it of the lock files";
#endif
    testkit::TempDir dir;
    const fs::path a = dir / "a.lock", b = dir / "b.lock", book = dir / "addressbook.json";
    const fs::path book_lock = store::store_lock_path(book);
    fs::create_directory_symlink(dir.path(), dir / "same");  // another path to the same lock files
    std::mutex mutex;
    const struct {
        const char* what;
        std::vector<Step> steps;
        bool inversion;
    } cases[] = {
        {"two lock files, in both orders",
         {[&] { auto x = take(a), y = take(b); }, [&] { auto y = take(b), x = take(a); }},
         true},
        {"two lock files, in one order",
         {[&] { auto x = take(a), y = take(b); }, [&] { auto x = take(a), y = take(b); }},
         false},
        {"one lock file reached by another path is the same lock",
         {[&] { auto x = take(a), y = take(b); }, [&] { auto y = take(b), x = take(dir / "same" / "a.lock"); }},
         true},
        {"the entries' lock after the book's",
         {[&] {
              auto e = take_entry(book, "one");
              auto l = take(book_lock);
          },
          [&] {
              auto l = take(book_lock);
              auto e = take_entry(book, "two");
          }},
         true},
        {"the entries' lock tried, without waiting, under the book's",
         {[&] {
              auto e = take_entry(book, "one");
              auto l = take(book_lock);
          },
          [&] {
              auto l = take(book_lock);
              EntryLocks e(book);
              auto tried = e.try_take("two");
              require(tried && *tried, "an entry's lock tried and had");
          }},
         false},
        {"a lock file and a mutex, in both orders",
         {[&] {
              const std::scoped_lock m(mutex);
              auto x = take(a);
          },
          [&] {
              auto x = take(a);
              const std::scoped_lock m(mutex);
          }},
         true},
        {"a lock file tried and not had is not held",
         {[&] { auto y = take(b), x = take(a); },
          [&] {
              // Held meanwhile through a descriptor of its own, which the sanitizer is not told of.
              const int other = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
              require(::flock(other, LOCK_EX) == 0, "the lock file held through another descriptor");
              auto tried = store::try_lock(a);
              require(tried && !*tried, "a try refused");
              auto y = take(b);
              ::close(other);
          }},
         false},
    };
    for (const auto& c : cases) {
        const Seen seen = in_a_child(c.steps);
        if (c.inversion) {
            EXPECT_NE(seen.said.find("ThreadSanitizer: lock-order-inversion"), std::string::npos) << c.what << "\n"
                                                                                                  << seen.said;
        } else {
            EXPECT_EQ(seen.said, "") << c.what;
            EXPECT_TRUE(WIFEXITED(seen.status) && WEXITSTATUS(seen.status) == 0) << c.what;
        }
    }
}

}  // namespace
}  // namespace pellora::book
