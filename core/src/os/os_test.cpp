#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/random.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>

#include <cerrno>
#include <set>

namespace {

using namespace pellora;

TEST(ErrorText, EndsWithTheOsErrorNumber) {
    EXPECT_EQ(os::error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os::error_text(ENOTDIR), "Not a directory (os error 20)");
    EXPECT_EQ(os::error_text(EISDIR), "Is a directory (os error 21)");
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosedOnceByItsLastHolder) {
    int number = -1;
    {
        os::Fd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(first);
        number = first.get();
        os::Fd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), number);
        os::Fd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(number)) << "a move closes nothing";
        EXPECT_EQ(third.close(), 0);
        EXPECT_FALSE(is_open(number));
        EXPECT_EQ(third.close(), 0) << "closing an empty one does nothing";
        third = os::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        number = third.get();
    }
    EXPECT_FALSE(is_open(number)) << "closed as its holder left";
}

TEST(Random, GivesTheCountAskedForAndDiffersBetweenCalls) {
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 64; ++i) {
        auto bytes = os::random_bytes(8);
        ASSERT_TRUE(bytes) << bytes.error();
        ASSERT_EQ(bytes->size(), 8u);
        seen.insert(*bytes);
    }
    EXPECT_EQ(seen.size(), 64u);

    auto none = os::random_bytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // More than one getrandom call can deliver at once.
    auto big = os::random_bytes(1 << 20);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 1u << 20);
}

// Makes every later getrandom call of this process fail with ENOSYS, as on a kernel without it.
bool refuse_getrandom() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Random, AFailingSourceIsReportedNotPapered) {
    // In a child process, so that the filter stays there.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!refuse_getrandom()) _exit(2);
        auto bytes = os::random_bytes(16);
        _exit(!bytes && bytes.error() == "no randomness from the OS" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the failure was not reported; 2: the filter could not be set";
}

}  // namespace
