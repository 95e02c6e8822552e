// The stores' files on a file system that refuses locks: every write that needs a lock is refused with the
// system's reason, and nothing it made is left behind. The file system is a real FUSE mount (bindfs, forwarding
// each lock to the flock of its daemon, whose every flock is refused with "No locks available"), in a mount
// namespace of the test's own, so that nothing of it outlives the test.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "book/owed_passwords.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "store/atomic_write.hpp"
#include "testkit/processes.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace pellora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        if (::access((fs::path(folders.substr(start, end - start)) / name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool is_mount_point(const fs::path& at) {
    struct stat here {
    }, above{};
    return ::stat(at.c_str(), &here) == 0 && ::stat(at.parent_path().c_str(), &above) == 0 &&
           here.st_dev != above.st_dev;
}

// The names in the folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(folder)) names.push_back(file.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A data folder on a mount that refuses every flock with ENOLCK.
class LocklessFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
        if (!have_program("bindfs")) GTEST_SKIP() << "bindfs is not installed (scripts/install-deps installs it)";
        if (!os::Fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC)))
            GTEST_SKIP() << "no usable /dev/fuse here: " << os::error_text(errno);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace of its own: " << os::error_text(errno);
        fs::create_directories(backing);
        fs::create_directories(mounted);
        daemon = ::fork();
        ASSERT_GE(daemon, 0);
        if (daemon == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("LD_PRELOAD", NO_FLOCK_LIBRARY, 1);
            // hard_remove: a file removed while still open goes at once, as on any local file system, instead of
            // lingering as .fuse_hidden* until the daemon hears of its last close (which it hears after close()
            // has returned, so that a listing right after could still show it).
            ::execlp("bindfs", "bindfs", "-f", "--multithreaded", "--enable-lock-forwarding", "-o", "hard_remove",
                     backing.c_str(), mounted.c_str(), nullptr);
            ::_exit(127);
        }
        // Ready once the mount is there: a wide bound for a loaded machine, not a verdict.
        for (int look = 0; look < 1200 && !is_mount_point(mounted); ++look) {
            if (::waitpid(daemon, nullptr, WNOHANG) == daemon) {
                daemon = -1;
                GTEST_SKIP() << "bindfs ended without mounting";
            }
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(is_mount_point(mounted)) << "bindfs did not mount";
        fs::create_directories(data);
        // The premise: a real flock on the mount is refused so.
        const fs::path probe = mounted / "probe";
        const os::Fd fd(::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_NE(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        ASSERT_EQ(errno, ENOLCK);
        fs::remove(probe);
    }
    void TearDown() override {
        if (is_mount_point(mounted)) ::umount2(mounted.c_str(), MNT_DETACH);
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            testkit::wait_for(daemon);
        }
    }

    testkit::TempDir dir;
    fs::path backing = dir / "backing";
    fs::path mounted = dir / "mnt";
    fs::path data = mounted / "data";
    pid_t daemon = -1;
};

constexpr std::string_view no_locks = "No locks available (os error 37)";

// A record of what the credential store is owed cannot be had without its lock: each try is refused with the
// system's reason, and the file made for it goes at once (no process could ever take it to remove it).
TEST_F(LocklessFolder, ARecordIsRefusedWithTheSystemsReasonAndLeavesNoFile) {
    const fs::path book = data / "addressbook.json";
    // "cannot write <data>/addressbook.owed.<pid>.<16 hex digits>: No locks available (os error 37)"
    const auto refused = [&](const std::string& said) {
        const std::string head =
            "cannot write " + (data / "addressbook.owed.").string() + std::to_string(::getpid()) + ".";
        const std::string tail = ": " + std::string(no_locks);
        return said.size() == head.size() + 16 + tail.size() && said.starts_with(head) && said.ends_with(tail) &&
               said.find_first_not_of("0123456789abcdef", head.size()) == head.size() + 16;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto bare = book::OwedRecord::make(book);
        ASSERT_FALSE(bare);
        EXPECT_TRUE(refused(bare.error())) << bare.error();
        auto owing = book::OwedRecord::make(book, {{"f0000000000000001", {}}});
        ASSERT_FALSE(owing);
        EXPECT_TRUE(refused(owing.error())) << owing.error();
    }
    EXPECT_EQ(names_in(data), std::vector<std::string>{});
}

// Every write of a store file is refused with the system's reason, and leaves neither its temporary file nor the
// target: a replacement (by a writer that holds the target's lock file, or not), a file made once, a file written
// for its caller to place, a write in two halves.
TEST_F(LocklessFolder, AWriteIsRefusedWithTheSystemsReasonAndLeavesNoTemporary) {
    const fs::path target = data / "settings.json";
    const std::string temporary = store::temporary_path(target).string();
    const store::WriteOptions plain{.most_bytes = store::not_read_back};
    struct Row {
        const char* what;
        std::function<Result<void>()> write;
        std::string refused;
    };
    const Row rows[] = {
        {"a replacement", [&] { return store::write_atomically(target, "{}", plain); },
         "cannot write " + temporary + ": " + std::string(no_locks)},
        {"a replacement under the lock",
         [&] {
             return store::write_atomically(target, "{}", {.under_lock = true, .most_bytes = store::not_read_back});
         },
         "cannot write " + temporary + ": " + std::string(no_locks)},
        {"a file made once",
         [&]() -> Result<void> {
             auto made = store::write_new_atomically(target, "{}", plain);
             if (!made) return made.failure();
             return ok();
         },
         "cannot write " + temporary + ": " + std::string(no_locks)},
        {"a file for its caller to place", [&] { return store::write_flushed(data / "download.part", "x", plain); },
         "cannot write " + (data / "download.part").string() + ": " + std::string(no_locks)},
        {"a write in two halves",
         [&] {
             store::SplitWrite split(target, plain);
             if (auto written = split.write("{}"); !written) return written;
             return split.place();
         },
         "cannot write " + temporary + ": " + std::string(no_locks)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto written = row.write();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), row.refused);
        EXPECT_EQ(names_in(data), std::vector<std::string>{});
    }
}

// The launcher's commands over a data folder there: a settings change, a save of a new entry with its password in
// the credential store, of one kept nowhere, a delete. Each is refused with the system's reason, and leaves
// neither a record nor a temporary file (the lock files stay, as they stay anywhere).
TEST_F(LocklessFolder, EveryCommandSaysTheSystemsReasonAndLeavesNoRecordNorTemporary) {
    commands::testing::Process p(data);
    const auto entry = [](const std::string& id, const std::string& store) {
        return R"({"id":")" + id + R"(","name":"n","address":"10.0.0.1","user":"u","store":")" + store + R"("})";
    };
    const auto save = [](const std::string& entry, const std::string& password) {
        return R"({"req":{"entry":)" + entry + R"(,"password":)" + password + "}}";
    };
    struct Row {
        const char* command;
        std::string arguments;
    };
    const Row rows[] = {
        {"settings_set", R"({"settings":{"default_store":"none"}})"},
        {"book_save", save(entry("", "credman"), R"("pw")")},
        {"book_save", save(entry("", "none"), "null")},
        {"book_delete", R"({"id":"f0000000000000001"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + (" " + row.arguments));
        for (int attempt = 0; attempt < 3; ++attempt) {
            const commands::Answer answer = p.call(row.command, row.arguments);
            EXPECT_FALSE(answer.ok);
            EXPECT_NE(answer.text.find("No locks available"), std::string::npos) << answer.text;
        }
        for (const std::string& name : names_in(data)) EXPECT_TRUE(name.ends_with(".lock")) << name;
    }
    EXPECT_EQ(p.credentials->size(), 0u);
}

}  // namespace
