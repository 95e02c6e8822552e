#include "install/install.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "said/said.hpp"
#include "testkit/pipe_rescuer.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

namespace pellora::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The running version and the new one are small programs (shell scripts) in a folder of their own beside the
// portable data folder, as the product lies; a comment line makes each file distinct.
const std::string running_version = "#!/bin/sh\n# the running version\nexit 0\n";

// Writes every argument on a line of its own, then announces itself as the product does.
const std::string announces =
    "#!/bin/sh\nd=\"$(dirname \"$0\")/data/updates\"\n"
    "printf '%s\\n' \"$@\" > \"$d/args\"\nprintf started > \"$d/started-$2\"\n";

struct Scene {
    testkit::TempDir dir;
    fs::path app = dir / "app";
    fs::path exe = app / "pellora";
    fs::path updates = app / "data" / "updates";
    fs::path verified = updates / "pellora-1.0.verified";
    std::string token = "0123456789abcdef0123456789abcdef";
    std::string new_bytes;

    explicit Scene(const std::string& new_version) : new_bytes(new_version) {
        fs::create_directories(updates);
        testkit::write_file(exe, running_version);
        fs::permissions(exe, fs::perms(0750));
        testkit::write_file(verified, new_version);
        fs::permissions(verified, fs::perms(0600));  // as a download is written
    }

    InstallJob job() const {
        release::Bundle bundle;
        bundle.size = new_bytes.size();
        bundle.sha256 = release::sha256_hex(new_bytes);
        return InstallJob{exe, verified, bundle, token, updates / ("started-" + token)};
    }
};

// For a new version that never announces itself: a short wait for its marker, which no machine however slow
// makes appear.
InstallTiming quick() { return InstallTiming{12, 50ms, 3, 1ms}; }
// For a new version that announces itself: the wait ends when its marker appears, so it can be a minute, what a
// busy machine may take to start a shell script.
InstallTiming patient() { return InstallTiming{1200, 50ms, 3, 1ms}; }

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST(InstallUpdate, TheNewVersionTakesThePlaceAndTheModeAndIsHandedItsToken) {
    Scene scene(announces + "exec sleep 30\n");
    auto installed = install_update(scene.job(), patient());
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(testkit::read_file(scene.exe), scene.new_bytes);
    EXPECT_EQ(mode_of(scene.exe), 0750u);
    EXPECT_EQ(testkit::read_file(old_copy_path(scene.exe)), running_version);
    EXPECT_EQ(mode_of(old_copy_path(scene.exe)), 0750u);
    EXPECT_FALSE(fs::exists(scene.verified));
    EXPECT_FALSE(fs::exists(scene.job().marker));  // seen, then removed
    EXPECT_EQ(testkit::read_file(scene.updates / "args"), "--update-token\n" + scene.token + "\n");

    // The new version goes on running on its own.
    auto running = testkit::children();
    ASSERT_EQ(running.size(), 1u);
    ::kill(*running.begin(), SIGKILL);
    EXPECT_TRUE(testkit::no_children_soon());
}

TEST(InstallUpdate, ANewVersionThatAnnouncesItselfAndEndsHasStarted) {
    Scene scene(announces + "exit 0\n");
    auto installed = install_update(scene.job(), patient());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(testkit::read_file(scene.exe), scene.new_bytes);
    EXPECT_TRUE(testkit::no_children_soon());
}

TEST(InstallUpdate, ALeftOverOldCopyIsReplaced) {
    Scene scene(announces + "exit 0\n");
    testkit::write_file(old_copy_path(scene.exe), "the version before\n");
    ASSERT_TRUE(install_update(scene.job(), patient()));
    EXPECT_EQ(testkit::read_file(old_copy_path(scene.exe)), running_version);
}

struct Fault {
    const char* name;
    std::string new_version;
    std::function<void(Scene&, InstallJob&)> arrange;
    std::function<std::string(const Scene&)> said;
};

class InstallFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(InstallFaults, LeaveTheRunningExecutableAsItWasAndNoChildRunning) {
    const Fault& fault = GetParam();
    Scene scene(fault.new_version);
    InstallJob job = scene.job();
    if (fault.arrange) fault.arrange(scene, job);

    auto installed = install_update(job, quick());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), fault.said(scene));
    EXPECT_EQ(testkit::read_file(scene.exe), running_version);
    EXPECT_EQ(mode_of(scene.exe), 0750u);
    EXPECT_TRUE(testkit::no_children_soon());
    EXPECT_FALSE(fs::exists(job.marker));
}

std::string rolled_back(const Scene&) { return std::string(said::update_rolled_back); }

INSTANTIATE_TEST_SUITE_P(
    Each, InstallFaults,
    ::testing::Values(Fault{"ends_without_its_marker", "#!/bin/sh\nexit 0\n", nullptr, rolled_back},
                      Fault{"never_writes_its_marker", "#!/bin/sh\nexec sleep 30\n", nullptr, rolled_back},
                      Fault{"fails_at_once", "#!/bin/sh\nexit 7\n", nullptr, rolled_back},
                      Fault{"announces_under_another_token",
                            "#!/bin/sh\nprintf started > \"$(dirname \"$0\")/data/updates/started-x\"\n"
                            "exec sleep 30\n",
                            nullptr, rolled_back},
                      Fault{"is_no_program", "not a program at all\n", nullptr, rolled_back},
                      Fault{"is_not_the_signed_file", announces + "exec sleep 30\n",
                            [](Scene&, InstallJob& job) { job.bundle.sha256 = release::sha256_hex("something else"); },
                            [](const Scene&) { return std::string(said::update_digest); }},
                      Fault{"is_gone", announces, [](Scene& scene, InstallJob&) { fs::remove(scene.verified); },
                            [](const Scene& scene) { return scene.verified.string() + " is not there"; }},
                      // The executable's folder cannot take the old copy: a folder stands where it must go.
                      Fault{"old_copy_has_no_place", announces + "exec sleep 30\n",
                            [](Scene& scene, InstallJob&) {
                                fs::create_directories(old_copy_path(scene.exe) / "in-use");
                            },
                            [](const Scene&) { return std::string(said::update_in_use); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallUpdate, WhereTheOldCopyCannotGoTheDownloadStays) {
    Scene scene(announces);
    fs::create_directories(old_copy_path(scene.exe) / "in-use");
    ASSERT_FALSE(install_update(scene.job(), quick()));
    EXPECT_EQ(testkit::read_file(scene.verified), scene.new_bytes);
    EXPECT_TRUE(fs::is_directory(old_copy_path(scene.exe)));
}

// A folder for the download on another file system than the scene's executable, where a rename between the
// two fails; nothing when this machine has none (/dev/shm and the temporary folder are apart on these machines).
std::optional<fs::path> folder_apart_from(const Scene& scene) {
    struct stat shm {
    }, app{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(scene.app.c_str(), &app) != 0 || shm.st_dev == app.st_dev)
        return std::nullopt;
    fs::path folder = fs::path("/dev/shm") / ("pellora-install-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
}

// The scene's download moved into that folder.
InstallJob downloaded_apart(const Scene& scene, const fs::path& folder) {
    InstallJob job = scene.job();
    job.verified = folder / "pellora-1.0.verified";
    fs::copy_file(scene.verified, job.verified, fs::copy_options::overwrite_existing);
    fs::remove(scene.verified);
    return job;
}

TEST(InstallUpdate, ADownloadOnAnotherFileSystemIsCopiedIntoPlace) {
    Scene scene(announces + "exit 0\n");
    auto folder = folder_apart_from(scene);
    if (!folder) GTEST_SKIP() << "one file system";
    InstallJob job = downloaded_apart(scene, *folder);

    auto installed = install_update(job, patient());
    EXPECT_TRUE(installed) << installed.error();
    EXPECT_EQ(testkit::read_file(scene.exe), scene.new_bytes);
    EXPECT_EQ(mode_of(scene.exe), 0750u);
    EXPECT_FALSE(fs::exists(job.verified));
    fs::remove_all(*folder);
    EXPECT_TRUE(testkit::no_children_soon());
    // Nothing is left beside the executable but the two versions and the data folder.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(scene.app)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"data", "pellora", "pellora.old"}));
}

// The bytes written so far in the executable's folder: every file there but the running file (`running`, its
// inode), under whichever names it has.
std::uintmax_t written_beside(const Scene& scene, ino_t running) {
    std::uintmax_t written = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(scene.app, ignored)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino == running) continue;
        written += static_cast<std::uintmax_t>(info.st_size);
    }
    return written;
}

// True when the file runs and ends with code 0, as both versions of the kill test do.
bool starts(const fs::path& program) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int status = testkit::wait_for(child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the old copy cannot be a second name of the running file: an install by a plain user of an executable
// that root owns, in a folder of that user's, where only a file's owner may give it another name.
constexpr uid_t plain_user = 65534;

bool links_refused_to_plain_users() {
    std::ifstream setting("/proc/sys/fs/protected_hardlinks");
    int value = 0;
    return ::geteuid() == 0 && (setting >> value) && value == 1;
}

// Everything of the scene but the executable becomes the plain user's; the executable stays root's, runnable by
// everyone and, with the mode 0755, readable by everyone too.
void hand_to_plain_user(const Scene& scene, const fs::path& download_folder, unsigned exe_mode = 0755) {
    fs::permissions(scene.dir.path(), fs::perms(0755));
    for (const fs::path& top : {scene.app, download_folder}) {
        ASSERT_EQ(::chown(top.c_str(), plain_user, plain_user), 0);
        for (const auto& entry : fs::recursive_directory_iterator(top))
            ASSERT_EQ(::lchown(entry.path().c_str(), plain_user, plain_user), 0);
    }
    ASSERT_EQ(::chown(scene.exe.c_str(), 0, 0), 0);
    fs::permissions(scene.exe, fs::perms(exe_mode));
}

// This process, a forked child, as the plain user: false when it cannot become one.
bool become_plain_user() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(plain_user, plain_user, plain_user) == 0 &&
           ::setresuid(plain_user, plain_user, plain_user) == 0;
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

struct KillPoint {
    bool link_refused;
    double part;           // of all the bytes the install writes beside the executable
    unsigned mode = 0755;  // the executable's, where the link is refused: 0711 cannot be copied either
};

void PrintTo(const KillPoint& point, std::ostream* out) {
    *out << (point.link_refused ? "link refused, " : "link allowed, ") << point.part << ", mode " << std::oct
         << point.mode;
}

class KilledInstall : public ::testing::TestWithParam<KillPoint> {};

// An install killed at any point of the swap leaves at the executable's path a program that starts: the running
// version or the new one, each whole and with the running version's mode, and never part of one; the old copy,
// when there, is the running version whole (or, where the running version cannot be copied, the new one made
// ready under its name). The copies take a while: the download lies on another file system and both versions are
// long. What the killed install left beside the executable goes at the next one.
TEST_P(KilledInstall, LeavesAProgramThatStartsAtTheExecutablesPath) {
    const KillPoint point = GetParam();
    if (point.link_refused && !links_refused_to_plain_users())
        GTEST_SKIP() << "needs root and fs.protected_hardlinks=1";
    const std::string long_running = "#!/bin/sh\nexit 0\n#" + std::string(24 << 20, 'o') + "\n";
    testkit::TempDir signals;
    fs::permissions(signals.path(), fs::perms(0755));  // the plain user's new version looks there too
    const fs::path go = signals / "go";
    // Started by the install (with its token), the new version stays until the test lets it go, so that the
    // install waits for its marker (a minute, with patient timing) and the test sees all it wrote before any
    // roll back, however slow the machine; started without arguments it ends at once.
    const std::string long_version = "#!/bin/sh\n[ $# -eq 0 ] && exit 0\ni=0\nwhile [ ! -e '" + go.string() +
                                     "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done\nexit 0\n#" +
                                     std::string(32 << 20, 'n') + "\n";
    Scene scene(long_version);
    testkit::write_file(scene.exe, long_running);
    fs::permissions(scene.exe, fs::perms(0750));
    auto folder = folder_apart_from(scene);
    if (!folder) GTEST_SKIP() << "one file system";
    const InstallJob job = downloaded_apart(scene, *folder);
    if (point.link_refused) hand_to_plain_user(scene, *folder, point.mode);
    const bool copies_running = point.link_refused && (point.mode & 0004) != 0;
    const unsigned running_mode = mode_of(scene.exe);
    struct stat running {};
    ASSERT_EQ(::stat(scene.exe.c_str(), &running), 0);

    const pid_t installer = ::fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) {
        if (point.link_refused && !become_plain_user()) ::_exit(90);
        static_cast<void>(install_update(job, patient()));
        ::_exit(0);
    }
    const std::uintmax_t all = (copies_running ? long_running.size() : 0) + long_version.size();
    const auto due = static_cast<std::uintmax_t>(point.part * static_cast<double>(all));
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (written_beside(scene, running.st_ino) < due && std::chrono::steady_clock::now() < give_up) ::sched_yield();
    ::kill(installer, SIGKILL);
    testkit::wait_for(installer);
    testkit::write_file(go, "");  // the new version, if the install started it, ends
    ASSERT_GE(written_beside(scene, running.st_ino), due);

    const std::string at_path = testkit::read_file(scene.exe);
    EXPECT_TRUE(at_path == long_running || at_path == long_version)
        << at_path.size() << " bytes at the executable's path";
    EXPECT_EQ(mode_of(scene.exe), running_mode);
    EXPECT_TRUE(starts(scene.exe));
    if (fs::exists(old_copy_path(scene.exe))) {
        const std::string old = testkit::read_file(old_copy_path(scene.exe));
        const bool moves = point.link_refused && !copies_running;
        EXPECT_TRUE(old == long_running || (moves && old == long_version)) << "a part of the old copy";
    }

    remove_leftovers(scene.exe, scene.updates);
    if (point.link_refused) {
        // What the plain user's install left is that user's: another user's sweep leaves it, and the plain user's
        // own next start takes it away.
        const pid_t sweeper = ::fork();
        ASSERT_GE(sweeper, 0);
        if (sweeper == 0) {
            if (!become_plain_user()) ::_exit(90);
            remove_leftovers(scene.exe, scene.updates);
            ::_exit(0);
        }
        EXPECT_EQ(testkit::wait_for(sweeper), 0);
    }
    for (const auto& entry : fs::directory_iterator(scene.app)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "data" || name == "pellora" || name == "pellora.old") << name << " is left";
    }
    fs::remove_all(*folder);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, KilledInstall,
                         ::testing::Values(KillPoint{false, 0.1}, KillPoint{false, 0.5}, KillPoint{false, 1.0},
                                           KillPoint{true, 0.05}, KillPoint{true, 0.3}, KillPoint{true, 0.5},
                                           KillPoint{true, 0.7}, KillPoint{true, 1.0}, KillPoint{true, 0.5, 0711},
                                           KillPoint{true, 1.0, 0711}),
                         [](const auto& info) {
                             return std::string(info.param.link_refused ? "link_refused_" : "link_allowed_") +
                                    std::to_string(static_cast<int>(info.param.part * 100)) + "_percent" +
                                    (info.param.mode == 0711 ? "_run_only" : "");
                         });

// Where the old copy must be a whole copy and the disk has no room for it, the install says so and changes
// nothing: the running version in its place, the download kept, no part of a copy left. The executable's folder
// is a small file system of its own, in a mount namespace of the installing process alone.
TEST(InstallUpdate, OnAFullDiskTheOldCopyIsRefusedAndNothingChanges) {
    if (!links_refused_to_plain_users()) GTEST_SKIP() << "needs root and fs.protected_hardlinks=1";
    Scene scene(announces);
    auto folder = folder_apart_from(scene);
    if (!folder) GTEST_SKIP() << "one file system";
    const InstallJob job = downloaded_apart(scene, *folder);
    const std::string running_long = running_version + "#" + std::string(300 << 10, 'o') + "\n";

    const std::string said = testkit::answer_within_memory(std::uint64_t{1} << 30, [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("small", scene.app.c_str(), "tmpfs", 0, "size=512k") != 0)
            return "no small file system";
        fs::create_directories(scene.updates);
        testkit::write_file(scene.exe, running_long);
        hand_to_plain_user(scene, *folder);
        if (!become_plain_user()) return "cannot become a plain user";
        auto installed = install_update(job, quick());
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(scene.app)) names.insert(entry.path().filename().string());
        std::string left;
        for (const std::string& name : names) left += " " + name;
        return (installed ? std::string("installed") : installed.error()) + "\n" +
               (testkit::read_file(scene.exe) == running_long ? "running version" : "another file") + "\n" + left;
    });
    const std::string refused = "cannot keep the running version as " + old_copy_path(scene.exe).string() +
                                ": cannot write " + (scene.app / "pellora.tmp").string();
    EXPECT_TRUE(said.starts_with(refused)) << said;
    EXPECT_TRUE(said.ends_with(": No space left on device (os error 28)\nrunning version\n data pellora")) << said;
    EXPECT_EQ(testkit::read_file(job.verified), scene.new_bytes) << "the download is kept";
    fs::remove_all(*folder);
}

struct Swap {
    unsigned mode;
    bool link_refused;  // the executable is root's, not the installing user's
};

void PrintTo(const Swap& swap, std::ostream* out) {
    *out << "mode " << std::oct << swap.mode << (swap.link_refused ? ", link refused" : ", link allowed");
}

class SwapAsAPlainUser : public ::testing::TestWithParam<Swap> {};

// A new version that announces itself whatever its mode: a compiled program, which runs where this user may run it
// but not read it (a script could not, its interpreter reads it), made distinct by bytes after its end.
std::string announcing_program() { return testkit::read_file(INSTALL_ANNOUNCER) + "the new version\n"; }

// The install by a plain user, of an executable that user owns (the old copy is a second name of it) or that root
// owns (a second name is refused: a copy where the user may read it, a move where it may only be run), whatever the
// mode lets that user do with it: the new version lands whole with the running version's mode, its digest checked
// on what was downloaded, the running version whole under the old copy's name; a new version that does not start
// is replaced by the running version as it was, the very file unless it was copied (the copy is the installing
// user's); a download that is not the signed file is refused before it takes any place. The marker's wait is two
// minutes, a wide margin so that a busy machine never turns a start into a roll back; a marker or a child's end ends
// it at once.
TEST_P(SwapAsAPlainUser, LandsAndRollsBackWhole) {
    const Swap swap = GetParam();
    if (!links_refused_to_plain_users()) GTEST_SKIP() << "needs root and fs.protected_hardlinks=1";
    const InstallTiming patient{2400, 50ms, 3, 1ms};
    const bool copied = swap.link_refused && (swap.mode & 0004) != 0;
    enum class Road { starts, does_not_start, not_signed };
    for (const Road road : {Road::starts, Road::does_not_start, Road::not_signed}) {
        SCOPED_TRACE(static_cast<int>(road));
        Scene scene(road == Road::does_not_start ? "#!/bin/sh\nexit 0\n" : announcing_program());
        hand_to_plain_user(scene, scene.updates, swap.mode);
        if (!swap.link_refused) { ASSERT_EQ(::chown(scene.exe.c_str(), plain_user, plain_user), 0); }
        struct stat running {};
        ASSERT_EQ(::stat(scene.exe.c_str(), &running), 0);
        InstallJob job = scene.job();
        if (road == Road::not_signed) job.bundle.sha256 = release::sha256_hex("something else");

        const std::string said = testkit::answer_within_memory(std::uint64_t{1} << 30, [&]() -> std::string {
            if (!become_plain_user()) return "cannot become a plain user";
            auto installed = install_update(job, patient);
            return installed ? "installed" : installed.error();
        });
        const fs::path old = old_copy_path(scene.exe);
        if (road == Road::starts) {
            EXPECT_EQ(said, "installed");
            EXPECT_EQ(testkit::read_file(scene.exe), scene.new_bytes);
            EXPECT_EQ(mode_of(scene.exe), swap.mode);
            EXPECT_EQ(testkit::read_file(scene.updates / "args"), "--update-token\n" + scene.token + "\n");
            EXPECT_EQ(testkit::read_file(old), running_version);
            EXPECT_EQ(mode_of(old), swap.mode);
            EXPECT_EQ(names_in(scene.app), (std::set<std::string>{"data", "pellora", "pellora.old"}));
        } else {
            EXPECT_EQ(said, road == Road::not_signed ? said::update_digest : said::update_rolled_back);
            struct stat back {};
            ASSERT_EQ(::stat(scene.exe.c_str(), &back), 0);
            if (!copied || road == Road::not_signed) {
                EXPECT_EQ(back.st_ino, running.st_ino) << "the running file itself";
                EXPECT_EQ(back.st_uid, running.st_uid);
            }
            EXPECT_EQ(back.st_mode, running.st_mode);
            EXPECT_EQ(testkit::read_file(scene.exe), running_version);
            EXPECT_EQ(names_in(scene.app), (std::set<std::string>{"data", "pellora"}));
        }
        EXPECT_FALSE(fs::exists(scene.verified));
    }
}

// Each mode as the installing user meets it, on a file of its own and on root's: read, run and write (0755), run
// only for others (0711), write and run but not read for the owner (0311), run only (0111).
INSTANTIATE_TEST_SUITE_P(EachMode, SwapAsAPlainUser,
                         ::testing::Values(Swap{0755, false}, Swap{0755, true}, Swap{0711, false}, Swap{0711, true},
                                           Swap{0311, false}, Swap{0311, true}, Swap{0111, false}, Swap{0111, true}),
                         [](const auto& info) {
                             const unsigned mode = info.param.mode;
                             return std::string(mode == 0755   ? "mode_0755_"
                                                : mode == 0711 ? "mode_0711_"
                                                : mode == 0311 ? "mode_0311_"
                                                               : "mode_0111_") +
                                    (info.param.link_refused ? "root_owned" : "own_file");
                         });

// What another process of the user may put at the download's name before the install comes to it: no signed file,
// none waited on (the install runs in a child that an alarm would end, so that a wait fails the test rather than
// hangs it), each removed as itself, and nothing installed.
struct AtTheVerifiedName {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
};

void PrintTo(const AtTheVerifiedName& row, std::ostream* out) { *out << row.name; }

class OddVerifiedFile : public ::testing::TestWithParam<AtTheVerifiedName> {};

TEST_P(OddVerifiedFile, IsRefusedAsItselfAndNeverWaitedOn) {
    Scene scene(announces + "exit 0\n");
    const fs::path elsewhere = scene.dir / "signed-elsewhere";
    testkit::write_file(elsewhere, scene.new_bytes);  // the signed bytes, but not the install's download
    fs::remove(scene.verified);
    GetParam().make(scene.verified, elsewhere);
    const std::string said = testkit::answer_within_memory(std::uint64_t{1} << 30, [&]() -> std::string {
        ::alarm(120);
        auto installed = install_update(scene.job(), quick());
        return installed ? "installed" : installed.error();
    });
    EXPECT_EQ(said, said::update_digest);
    struct stat left {};
    EXPECT_NE(::lstat(scene.verified.c_str(), &left), 0) << "the odd file is removed";
    EXPECT_EQ(testkit::read_file(elsewhere), scene.new_bytes);
    EXPECT_EQ(testkit::read_file(scene.exe), running_version);
    EXPECT_EQ(mode_of(scene.exe), 0750u);
    EXPECT_EQ(names_in(scene.app), (std::set<std::string>{"data", "pellora"}));
    EXPECT_TRUE(testkit::no_children_soon());
}

INSTANTIATE_TEST_SUITE_P(
    Each, OddVerifiedFile,
    ::testing::Values(
        AtTheVerifiedName{"named_pipe",
                          [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        AtTheVerifiedName{"socket",
                          [](const fs::path& at, const fs::path&) {
                              const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                              ASSERT_GE(fd, 0);
                              sockaddr_un address{};
                              address.sun_family = AF_UNIX;
                              ASSERT_LT(at.string().size(), sizeof address.sun_path);
                              std::copy_n(at.c_str(), at.string().size(), address.sun_path);
                              ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                              ::listen(fd, 1);
                              ::close(fd);
                          }},
        AtTheVerifiedName{"link_to_the_signed_bytes",
                          [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The ways the checked file goes to the executable's path: moved there from the same file system, copied there from
// another, or made ready under the old copy's name and exchanged with a running file that cannot be copied.
enum class Road { rename, copy, exchange };
// What another process of the user does to the checked file just before it is put in place.
enum class Meddling { written_into, replaced };

struct Meddled {
    Road road;
    Meddling meddling;
};

void PrintTo(const Meddled& row, std::ostream* out) {
    *out << static_cast<int>(row.road) << "/" << static_cast<int>(row.meddling);
}

class MeddledInstall : public ::testing::TestWithParam<Meddled> {};

// A file changed (same size, other bytes) or put at the checked file's name between its check and its placing is
// never left in place nor started: the running version stays or is put back, and the answer is the digest's. The
// meddled program would leave a trace if it ever ran.
TEST_P(MeddledInstall, NeverInstallsWhatWasNotChecked) {
    const Meddled row = GetParam();
    const std::string trace = "touch \"$d/meddled\"\n";
    const std::string new_version = announces + "#" + std::string(trace.size() - 2, 'n') + "\nexit 0\n";
    const std::string meddled = announces + trace + "exit 0\n";
    ASSERT_EQ(new_version.size(), meddled.size());
    Scene scene(new_version);
    InstallJob job = scene.job();
    std::optional<fs::path> folder;
    if (row.road == Road::copy) {
        folder = folder_apart_from(scene);
        if (!folder) GTEST_SKIP() << "one file system";
        job = downloaded_apart(scene, *folder);
    }
    if (row.road == Road::exchange) {
        if (!links_refused_to_plain_users()) GTEST_SKIP() << "needs root and fs.protected_hardlinks=1";
        hand_to_plain_user(scene, scene.updates, 0111);  // root's, and only run by the user: it cannot be copied
    }
    struct stat running {};
    ASSERT_EQ(::stat(scene.exe.c_str(), &running), 0);

    InstallTiming timing = quick();
    timing.before_placing = [&](const fs::path& checked) {
        if (row.meddling == Meddling::written_into) {
            ::chmod(checked.c_str(), 0700);  // the user's own file, whatever mode the install gave it
            const int fd = ::open(checked.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            static_cast<void>(!::pwrite(fd, meddled.data(), meddled.size(), 0));
            ::close(fd);
        } else {
            const fs::path other = checked.parent_path() / "another-program";
            testkit::write_file(other, meddled);
            ::chmod(other.c_str(), 0755);
            ::rename(other.c_str(), checked.c_str());
        }
    };
    const std::string said = testkit::answer_within_memory(std::uint64_t{1} << 30, [&]() -> std::string {
        if (row.road == Road::exchange && !become_plain_user()) return "cannot become a plain user";
        auto installed = install_update(job, timing);
        return installed ? "installed" : installed.error();
    });
    EXPECT_EQ(said, said::update_digest);
    EXPECT_EQ(testkit::read_file(scene.exe), running_version);
    struct stat back {};
    ASSERT_EQ(::stat(scene.exe.c_str(), &back), 0);
    EXPECT_EQ(back.st_mode, running.st_mode);
    EXPECT_EQ(names_in(scene.app), (std::set<std::string>{"data", "pellora"}));
    EXPECT_FALSE(fs::exists(scene.updates / "meddled")) << "the meddled program ran";
    EXPECT_TRUE(testkit::no_children_soon());
    if (folder) fs::remove_all(*folder);
}

INSTANTIATE_TEST_SUITE_P(
    EachRoad, MeddledInstall,
    ::testing::Values(Meddled{Road::rename, Meddling::written_into}, Meddled{Road::rename, Meddling::replaced},
                      Meddled{Road::copy, Meddling::written_into}, Meddled{Road::copy, Meddling::replaced},
                      Meddled{Road::exchange, Meddling::written_into}, Meddled{Road::exchange, Meddling::replaced}),
    [](const auto& info) {
        const Road road = info.param.road;
        return std::string(road == Road::rename ? "rename_"
                           : road == Road::copy ? "copy_"
                                                : "exchange_") +
               (info.param.meddling == Meddling::written_into ? "written_into" : "replaced");
    });

// Only the downloads of the data folder's own updates folder go: a link in its place is left alone with whatever
// it points at; in the folder, whatever but a folder stands at a name the install gives its downloads goes as
// itself (a link as a link, what it points at untouched; a named pipe never opened).
TEST(RemoveLeftovers, TakeOnlyTheInstallsOwnDownloads) {
    testkit::TempDir dir;
    const fs::path exe = dir / "app" / "pellora";
    const fs::path updates = dir / "app" / "data" / "updates";
    const fs::path elsewhere = dir / "downloads";  // a person's folder, with a browser's unfinished download
    fs::create_directories(elsewhere);
    fs::create_directories(updates.parent_path());
    testkit::write_file(exe, running_version);
    for (const char* name : {"film.mkv.part", "pellora-1.0.verified", "pellora-1.0.part"})
        testkit::write_file(elsewhere / name, "theirs");
    fs::create_directory_symlink(elsewhere, updates);
    remove_leftovers(exe, updates);
    EXPECT_EQ(names_in(elsewhere),
              (std::set<std::string>{"film.mkv.part", "pellora-1.0.part", "pellora-1.0.verified"}));
    EXPECT_TRUE(fs::is_symlink(updates));

    fs::remove(updates);
    fs::create_directories(updates);
    const std::set<std::string> downloads = {"pellora-1.0.part", "pellora-1.0.verified", "p.part.verified", "x.part"};
    const std::set<std::string> others = {".part",      ".verified", "a..b.part",    "a\\b.verified",
                                          "x.part.bak", "x.PART",    "started-0123", "args"};
    for (const auto& name : downloads) testkit::write_file(updates / name, "a download");
    for (const auto& name : others) testkit::write_file(updates / name, "not a download");
    fs::create_directories(updates / "kept.verified");
    fs::create_symlink(elsewhere / "film.mkv.part", updates / "film.part");
    fs::create_symlink(elsewhere, updates / "folder.verified");
    ASSERT_EQ(::mkfifo((updates / "pipe.part").c_str(), 0600), 0);
    {
        testkit::PipeRescuer rescuer(updates / "pipe.part");
        remove_leftovers(exe, updates);
    }
    std::set<std::string> stay = others;
    stay.insert("kept.verified");
    EXPECT_EQ(names_in(updates), stay);
    EXPECT_EQ(testkit::read_file(elsewhere / "film.mkv.part"), "theirs");
    EXPECT_EQ(names_in(elsewhere),
              (std::set<std::string>{"film.mkv.part", "pellora-1.0.part", "pellora-1.0.verified"}));
}

TEST(RollBack, AnEmptyPlaceCountsAsRemovedAndTheOldCopyGoesBack) {
    testkit::TempDir dir;
    testkit::write_file(dir / "pellora.old", running_version);
    ASSERT_TRUE(roll_back(dir / "pellora", dir / "pellora.old", quick()));
    EXPECT_EQ(testkit::read_file(dir / "pellora"), running_version);
    EXPECT_FALSE(fs::exists(dir / "pellora.old"));
}

TEST(RollBack, WhatCannotBePutBackIsSaidWithTheSystemsWords) {
    testkit::TempDir dir;
    testkit::write_file(dir / "pellora", "new");
    auto back = roll_back(dir / "pellora", dir / "pellora.old", quick());
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), std::string(said::update_rolled_back) +
                                " - and putting it back failed: No such file or directory (os error 2)");

    // A folder at the executable's path cannot be removed as a file.
    fs::remove(dir / "pellora");
    fs::create_directories(dir / "pellora" / "x");
    testkit::write_file(dir / "pellora.old", running_version);
    back = roll_back(dir / "pellora", dir / "pellora.old", quick());
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(),
              std::string(said::update_rolled_back) + " - and putting it back failed: Is a directory (os error 21)");
    EXPECT_EQ(testkit::read_file(dir / "pellora.old"), running_version);
}

TEST(FileDigestMatches, SizeComesBeforeDigest) {
    testkit::TempDir dir;
    const std::string signed_bytes = "the signed release";
    release::Bundle bundle;
    bundle.size = signed_bytes.size();
    bundle.sha256 = release::sha256_hex(signed_bytes);

    struct Row {
        std::string bytes;
        DigestCheck expected;
    };
    for (const Row& row : {Row{signed_bytes, DigestCheck::match}, Row{signed_bytes + "x", DigestCheck::size},
                           Row{signed_bytes.substr(1), DigestCheck::size}, Row{"", DigestCheck::size},
                           Row{"The signed release", DigestCheck::digest}}) {
        testkit::write_file(dir / "file", row.bytes);
        EXPECT_EQ(file_digest_matches(dir / "file", bundle), row.expected) << row.bytes;
    }
    EXPECT_EQ(file_digest_matches(dir / "missing", bundle), DigestCheck::size);
    fs::create_directories(dir / "folder");
    EXPECT_EQ(file_digest_matches(dir / "folder", bundle), DigestCheck::size);

    // The comparison is exact: a digest written in capitals never matches.
    testkit::write_file(dir / "file", signed_bytes);
    for (char& c : bundle.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(file_digest_matches(dir / "file", bundle), DigestCheck::digest);
}

TEST(DownloadUrl, TheSourcesSchemeAndAuthorityWithTheHrefAsPath) {
    struct Row {
        std::string_view source, href;
        std::string expected;
        bool ok;
    };
    const std::string not_served(said::update_no_file);
    for (const Row& row : {
             Row{"https://u.test:8443/api/v1/downloads?x=1#f", "/files/x.exe", "https://u.test:8443/files/x.exe", true},
             Row{"HTTPS://User:pw@U.test/a", "/f", "https://User:pw@U.test/f", true},
             Row{"http://127.0.0.1:8080/m", "/f?x", "http://127.0.0.1:8080/f?x", true},
             Row{"ftp://u.test/m", "/f", "ftp://u.test/f", true},
             Row{"https://[::1]:8443/m", "/f", "https://[::1]:8443/f", true},
             Row{"https://u.test/m", "", not_served, false},
             Row{"https://u.test/m", "x.exe", not_served, false},
             Row{"https://u.test/m", "//other.test/x.exe", not_served, false},
             Row{"https://u test/m", "/f", "https://u test/m is not a URL", false},
             Row{"/api/v1/downloads", "/f", "the update source has no scheme", false},
             Row{"mailto:someone", "/f", "the update source has no host", false},
         }) {
        auto url = download_url(row.source, row.href);
        ASSERT_EQ(url.ok(), row.ok) << row.source << " " << row.href;
        EXPECT_EQ(row.ok ? *url : url.error(), row.expected) << row.source << " " << row.href;
    }
}

// An installer of another user, a forked child with the umask 077: it tries the executable's install lock, says what
// came of it, and holds what it took until the object goes.
class InstallerAs {
public:
    enum Tried : char { taken = 't', busy_now = 'b', refused = 'r', not_that_user = 'u' };

    InstallerAs(uid_t uid, const fs::path& exe) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);  // the test's end: once the test closes its own, the read below ends
            char said = not_that_user;
            if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
                ::umask(077);
                auto tried = try_install_lock(exe);
                said = !tried ? refused : *tried ? taken : busy_now;
                if (!tried) ::dprintf(2, "%s\n", tried.error().c_str());
                (void)!::write(ready[1], &said, 1);
                (void)!::read(go[0], &said, 1);  // held until the test lets go
                ::_exit(0);
            }
            (void)!::write(ready[1], &said, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        if (::read(ready[0], &answer_, 1) != 1) answer_ = 0;
        ::close(ready[0]);
    }
    ~InstallerAs() {
        if (go_ >= 0) ::close(go_);  // its read ends: it lets go and ends
        if (child_ > 0) testkit::wait_for(child_);
    }
    char answer() const { return answer_; }

private:
    pid_t child_ = -1;
    int go_ = -1;
    char answer_ = 0;
};

// Two users installing into one program folder that both may write, each with the umask 077, which makes every file
// of theirs unreadable to the other: whoever installed first, and whatever they left there (a lock file that only its
// maker may open, as a lock kept in a file beside the executable was left), the other's install takes the lock when
// it is free, and is told it is busy, never refused, while the first holds it.
TEST(InstallLock, TwoUsersOfOneProgramFolderTakeItInTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    constexpr uid_t first_user = plain_user - 1;
    testkit::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path app = dir / "app";
    fs::create_directories(app);
    fs::permissions(app, fs::perms(0777));
    const fs::path exe = app / "pellora";
    testkit::write_file(exe, running_version);
    testkit::write_file(app / "pellora.lock", "");
    ASSERT_EQ(::chown((app / "pellora.lock").c_str(), first_user, first_user), 0);
    ASSERT_EQ(::chmod((app / "pellora.lock").c_str(), 0600), 0);

    for (const auto& [holder, other] : {std::pair{first_user, plain_user}, std::pair{plain_user, first_user}}) {
        SCOPED_TRACE(std::to_string(holder) + " first");
        {
            InstallerAs first(holder, exe);
            ASSERT_EQ(first.answer(), InstallerAs::taken);
            EXPECT_EQ(InstallerAs(other, exe).answer(), InstallerAs::busy_now);
            EXPECT_EQ(InstallerAs(0, exe).answer(), InstallerAs::busy_now);  // root's own install too
        }
        EXPECT_EQ(InstallerAs(other, exe).answer(), InstallerAs::taken);
    }
    // The lock leaves nothing in the folder for another user to meet.
    EXPECT_EQ(names_in(app), (std::set<std::string>{"pellora", "pellora.lock"}));
}

}  // namespace
}  // namespace pellora::install
