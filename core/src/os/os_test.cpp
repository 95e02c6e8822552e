#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/folder.hpp"
#include "os/open_files.hpp"
#include "os/random.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace pellora;

TEST(ErrorText, EndsWithTheOsErrorNumber) {
    EXPECT_EQ(os::error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os::error_text(ENOTDIR), "Not a directory (os error 20)");
    EXPECT_EQ(os::error_text(EISDIR), "Is a directory (os error 21)");
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
    // As a desktop session starts a program: a soft limit below the hard one.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room below it";
    const rlim_t hard = files.rlim_max;
    files.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    ASSERT_TRUE(os::raise_open_file_limit());
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(files.rlim_cur, hard);
    EXPECT_EQ(files.rlim_max, hard);
    // Already raised: nothing to do, and nothing refused.
    EXPECT_TRUE(os::raise_open_file_limit());
}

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

// Every name but "." and "..", each time from the beginning (a second listing of the same descriptor finds them
// all again), and the caller's descriptor left open; a descriptor of no folder gives the system's error.
TEST(NamesIn, ListsEveryNameEachTimeAndKeepsTheCallersDescriptor) {
    char folder_template[] = "/tmp/pellora-names-XXXXXX";
    const char* made = ::mkdtemp(folder_template);
    ASSERT_NE(made, nullptr);
    const std::string folder = made;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        expected.push_back("name-" + std::to_string(i));
        os::Fd file(::open((folder + "/" + expected.back()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
    }
    std::sort(expected.begin(), expected.end());
    {
        os::Fd open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(open_folder);
        for (int listing = 0; listing < 2; ++listing) {
            os::FolderNames listed = os::names_in(open_folder.get());
            EXPECT_EQ(listed.error, 0);
            std::sort(listed.names.begin(), listed.names.end());
            EXPECT_EQ(listed.names, expected) << "listing " << listing;
        }
        EXPECT_TRUE(is_open(open_folder.get()));
        os::Fd file(::open((folder + "/" + expected.front()).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        const os::FolderNames not_a_folder = os::names_in(file.get());
        EXPECT_EQ(not_a_folder.error, ENOTDIR);
        EXPECT_TRUE(not_a_folder.names.empty());
    }
    for (const std::string& name : expected) ::unlink((folder + "/" + name).c_str());
    ::rmdir(folder.c_str());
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
