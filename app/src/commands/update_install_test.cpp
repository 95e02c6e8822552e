// update_install against the test update source over real HTTPS, with real files and real processes: the running
// executable and the new version are small programs in an install folder of their own, beside the portable
// data folder, as the product lies.
#include "commands/update_install.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "os/error.hpp"
#include "release/release.hpp"
#include "runtime/runtime.hpp"
#include "said/said.hpp"
#include "state/app_state.hpp"
#include "store/lock_file.hpp"
#include "testkit/memory.hpp"
#include "testkit/pipe_rescuer.hpp"
#include "testkit/processes.hpp"
#include "testkit/release_signer.hpp"
#include "testkit/testkit.hpp"
#include "update_source/manifest.hpp"
#include "update_source/server.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string running_program = "#!/bin/sh\n# the running version\nexit 0\n";
// Writes its arguments, then announces itself as the product does, and goes on running.
const std::string announcing_program =
    "#!/bin/sh\nd=\"$(dirname \"$0\")/data/updates\"\n"
    "printf '%s\\n' \"$@\" > \"$d/args\"\nprintf started > \"$d/started-$2\"\n"
    "exec sleep 30\n";

// The windows of the process: the launcher and router windows, and what the command asked of them.
class RecordedWindows : public ports::Windows {
public:
    Result<void> hide(std::string_view) override { return ok(); }
    void ask_to_close(std::function<bool(const std::string&)> chosen) override {
        std::lock_guard lock(mutex);
        for (const std::string& label : open)
            if (chosen(label)) asked_to_close.push_back(label);
    }
    void end_application(int code) override {
        std::lock_guard lock(mutex);
        ended = {code, Clock::now()};
    }
    std::optional<std::pair<int, Clock::time_point>> end() {
        std::lock_guard lock(mutex);
        return ended;
    }

    std::mutex mutex;
    std::vector<std::string> open = {"main", "router-1", "router-1_w2", "router-3"};
    std::vector<std::string> asked_to_close;
    std::optional<std::pair<int, Clock::time_point>> ended;
};

struct Served {
    std::string new_version = announcing_program;
    std::string version = "1.0.0";
};

class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data);
        testkit::write_file(exe, running_program);
        fs::permissions(exe, fs::perms(0750));
        source.write_ca(dir / "ca.pem");
        // The test CA is trusted in this test process alone.
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        (**state.settings.lock()).update_url = source.url("/api/v1/downloads");
    }

    // Serves a release of this program whose file holds `new_version`; `served` is what the download gives.
    release::Bundle offer(const std::string& new_version, std::optional<std::string> served = std::nullopt) {
        release::Bundle bundle;
        bundle.id = std::string(release::platform_id());
        bundle.version = "1.0.0";
        bundle.file = "pellora-1.0.0";
        bundle.size = new_version.size();
        bundle.sha256 = release::sha256_hex(new_version);
        bundle.href = "/files/pellora-1.0.0";
        bundle = update_source::signed_release(testkit::ReleaseSigner::test_build_key(), bundle);
        source.answer("/api/v1/downloads", {.body = update_source::manifest_of({bundle})});
        source.answer(bundle.href, {.body = served.value_or(new_version)});
        return bundle;
    }

    // Runs the command as the dispatcher would, with short waits for the new version, and gives its answer.
    Outcome install(const std::string& version, const std::string& sha256, state::AppState* in = nullptr) {
        state::AppState& of = in ? *in : state;
        std::promise<Outcome> answered;
        auto answer = answered.get_future();
        boost::asio::co_spawn(
            runtime.executor(),
            [this, &of, &answered, version, sha256]() -> boost::asio::awaitable<void> {
                const Caller caller{"update_install", "main", windows, runtime};
                answered.set_value(co_await update_install_timed(caller, of, version, sha256, timing, pace));
            },
            boost::asio::detached);
        return answer.get();
    }
    Outcome install(const release::Bundle& bundle) { return install(bundle.version, bundle.sha256); }

    // For a new version that never writes its marker: a short wait, as no machine however slow makes it appear.
    void never_announces() { timing.marker_polls = 16; }

    unsigned mode_of(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    void expect_running_version_as_it_was() {
        EXPECT_EQ(testkit::read_file(exe), running_program);
        EXPECT_EQ(mode_of(exe), 0750u);
        EXPECT_TRUE(testkit::no_children_soon());
    }

    testkit::TempDir dir;
    fs::path app = dir / "app";
    fs::path exe = app / "pellora";
    fs::path data = app / "data";
    fs::path updates = data / "updates";
    update_source::Server source;
    state::AppState state{[this] {
        state::StartFacts facts;
        facts.data_folder = data;
        facts.portable = true;
        facts.executable = exe;
        return facts;
    }()};
    // A new version that announces itself ends the wait for its marker when it does: a minute's wait, what a
    // busy machine may take to start a shell script. never_announces() shortens it for one that never does.
    install::InstallTiming timing{1200, 50ms, 3, 1ms};
    update::DownloadPace pace;
    RecordedWindows windows;
    runtime::Runtime runtime{1, 2};
};

TEST_F(UpdateInstall, TheNewVersionRunsInPlaceWithTheOldModeAndThisProcessEndsAfterTheAnswer) {
    auto bundle = offer(announcing_program);
    auto answer = install(bundle);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->compact, "null");

    EXPECT_EQ(testkit::read_file(exe), announcing_program);
    EXPECT_EQ(mode_of(exe), 0750u);
    EXPECT_EQ(testkit::read_file(app / "pellora.old"), running_program);
    const std::string args = testkit::read_file(updates / "args");
    ASSERT_EQ(args.size(), std::string("--update-token\n").size() + 33);
    EXPECT_TRUE(args.starts_with("--update-token\n"));
    const std::string token = args.substr(15, 32);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(fs::exists(updates / ("started-" + token)));
    EXPECT_FALSE(fs::exists(updates / "pellora-1.0.0.verified"));
    EXPECT_FALSE(fs::exists(updates / "pellora-1.0.0.part"));
    EXPECT_EQ(windows.asked_to_close, (std::vector<std::string>{"router-1", "router-1_w2", "router-3"}));

    // The application ends with code 0 after the answer.
    for (const auto until = Clock::now() + 60s; !windows.end() && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    auto ended = windows.end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->first, 0);

    // The new version was left running on its own.
    auto running = testkit::children();
    ASSERT_EQ(running.size(), 1u);
    ::kill(*running.begin(), SIGKILL);
    EXPECT_TRUE(testkit::no_children_soon());
    EXPECT_EQ(source.requests("/api/v1/downloads"), 1u);
    EXPECT_EQ(source.requests("/files/pellora-1.0.0"), 1u);
}

struct Fault {
    const char* name;
    std::string new_version;
    std::optional<std::string> served;  // what the download gives, when not the signed file
    std::string_view said;
    std::function<void(const fs::path& app)> arrange = nullptr;
};

class UpdateInstallFaults : public UpdateInstall, public ::testing::WithParamInterface<Fault> {};

TEST_P(UpdateInstallFaults, LeaveTheRunningExecutableAsItWasAndNoChildRunning) {
    const Fault& fault = GetParam();
    if (fault.said == said::update_rolled_back) never_announces();
    auto bundle = offer(fault.new_version, fault.served);
    if (fault.arrange) fault.arrange(app);
    auto answer = install(bundle);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), fault.said);
    expect_running_version_as_it_was();
    EXPECT_FALSE(fs::exists(updates / "pellora-1.0.0.part"));
    EXPECT_FALSE(windows.end());
    EXPECT_EQ(source.requests("/files/pellora-1.0.0"), 1u);
}

const std::string silent = "#!/bin/sh\nexit 0\n";
const std::string silent_and_waiting = "#!/bin/sh\nexec sleep 30\n";

INSTANTIATE_TEST_SUITE_P(
    Each, UpdateInstallFaults,
    ::testing::Values(Fault{"download_shorter", announcing_program, announcing_program.substr(1), said::update_size},
                      Fault{"download_one_over", announcing_program, announcing_program + "x", said::update_size},
                      Fault{"download_two_over", announcing_program, announcing_program + "xy", said::update_size},
                      Fault{"download_of_another_file", announcing_program,
                            announcing_program.substr(0, announcing_program.size() - 3) + "99\n", said::update_digest},
                      Fault{"ends_without_its_marker", silent, std::nullopt, said::update_rolled_back},
                      Fault{"never_writes_its_marker", silent_and_waiting, std::nullopt, said::update_rolled_back},
                      // The executable's folder cannot take the old copy: a folder stands where it must go.
                      Fault{"executable_folder_cannot_take_the_old_copy", announcing_program, std::nullopt,
                            said::update_in_use,
                            [](const fs::path& app) { fs::create_directories(app / "pellora.old" / "in-use"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// What may stand at one of the download's own names in the updates folder when an install starts, left there by
// a person or a program: each goes as itself (a link as a link, what it points at untouched; a named pipe is never
// opened), and the install goes on.
struct InTheWay {
    const char* name;
    const char* suffix;  // the download's name: ".part" or ".verified"
    bool link;           // else a named pipe
};

void PrintTo(const InTheWay& row, std::ostream* out) { *out << row.name; }

class UpdateInstallPastOddNames : public UpdateInstall, public ::testing::WithParamInterface<InTheWay> {};

TEST_P(UpdateInstallPastOddNames, RemovesWhatStandsAtTheDownloadsNamesAsItselfAndInstalls) {
    const InTheWay& row = GetParam();
    auto bundle = offer(announcing_program);
    fs::create_directories(updates);
    const fs::path at = updates / (bundle.file + row.suffix);
    const fs::path target = app / "a person's file";
    testkit::write_file(target, "a person's own file");
    if (row.link) {
        fs::create_symlink(target, at);
    } else {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    // A pipe opened for writing by the install would wait here for a reader: the rescuer reads it, so that the
    // test ends and says so.
    std::optional<Outcome> answer;
    {
        testkit::PipeRescuer rescuer(at, 60s);
        answer = install(bundle);
    }
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(testkit::read_file(exe), announcing_program);
    EXPECT_EQ(testkit::read_file(target), "a person's own file");
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(fs::symlink_status(updates / (bundle.file + ".part"), ignored)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(updates / (bundle.file + ".verified"), ignored)));
    for (pid_t child : testkit::children()) ::kill(child, SIGKILL);
    EXPECT_TRUE(testkit::no_children_soon());
}

INSTANTIATE_TEST_SUITE_P(AtEachName, UpdateInstallPastOddNames,
                         ::testing::Values(InTheWay{"link_at_part", ".part", true},
                                           InTheWay{"pipe_at_part", ".part", false},
                                           InTheWay{"link_at_verified", ".verified", true},
                                           InTheWay{"pipe_at_verified", ".verified", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateInstall, RouterWindowsAreAskedToCloseEvenWhenTheInstallThenFails) {
    never_announces();
    auto bundle = offer(silent);
    ASSERT_FALSE(install(bundle));
    EXPECT_EQ(windows.asked_to_close, (std::vector<std::string>{"router-1", "router-1_w2", "router-3"}));
}

TEST_F(UpdateInstall, AnUnknownExecutableIsRefusedBeforeTheSourceIsAskedOrAWindowClosed) {
    auto bundle = offer(announcing_program);
    state::StartFacts facts;
    facts.data_folder = data;
    facts.portable = true;
    facts.executable_unknown = "No such file or directory (os error 2)";
    state::AppState unknown{std::move(facts)};
    (**unknown.settings.lock()).update_url = source.url("/api/v1/downloads");

    auto answer = install(bundle.version, bundle.sha256, &unknown);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "where this app is is unknown: No such file or directory (os error 2)");
    EXPECT_EQ(source.requests(), 0u);
    EXPECT_TRUE(windows.asked_to_close.empty());
    EXPECT_FALSE(fs::exists(updates));
    expect_running_version_as_it_was();
}

TEST_F(UpdateInstall, AnOfferThatChangedSinceTheCheckDownloadsNothing) {
    auto bundle = offer(announcing_program);
    std::string upper = bundle.sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto [version, sha256] : {std::pair{std::string("0.9.9"), bundle.sha256}, std::pair{bundle.version, upper},
                                   std::pair{bundle.version, release::sha256_hex("another")}}) {
        auto answer = install(version, sha256);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), said::update_changed);
    }
    EXPECT_EQ(source.requests("/files/pellora-1.0.0"), 0u);
    EXPECT_FALSE(fs::exists(updates));
    expect_running_version_as_it_was();
    EXPECT_TRUE(windows.asked_to_close.empty());
}

// A second install of the same executable while the first one's runs: from the same launcher, from another launcher
// sharing its data folder, or from one with a folder of its own (the per-user folder, while the first uses the
// portable one).
enum class Second { same_launcher, same_data_folder, own_data_folder };

struct SecondLauncher {
    const char* name;
    Second who;
};

void PrintTo(const SecondLauncher& row, std::ostream* out) { *out << row.name; }

class SecondInstall : public UpdateInstall, public ::testing::WithParamInterface<SecondLauncher> {};

TEST_P(SecondInstall, WhileOneRunsIsRefusedAndTouchesNothing) {
    state::StartFacts facts = state.facts;
    if (GetParam().who == Second::own_data_folder) {
        facts.data_folder = dir / "home" / ".local" / "share" / "pellora";
        facts.portable = false;
    }
    fs::create_directories(facts.data_folder);
    state::AppState second_launcher{facts};
    (**second_launcher.settings.lock()).update_url = source.url("/api/v1/downloads");
    state::AppState* second_state = GetParam().who == Second::same_launcher ? &state : &second_launcher;

    // The first waits for a new version that never announces itself and ends only when the test lets it, so
    // that the first install is still running when the second comes however slow the machine is; its wait for
    // the marker (a minute) is a wide bound the test never reaches.
    const fs::path go = dir / "go";
    timing.marker_polls = 1200;
    const std::string new_version =
        "#!/bin/sh\ni=0\nwhile [ ! -e '" + go.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done\n";
    auto bundle = offer(new_version);
    auto first = std::async(std::launch::async, [&] { return install(bundle); });
    for (const auto until = Clock::now() + 60s; !fs::exists(app / "pellora.old") && Clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(app / "pellora.old"));
    const std::size_t asked = source.requests();

    auto second = install(bundle.version, bundle.sha256, second_state);
    // The first's old copy is as the first made it, and the executable's path holds one version whole.
    EXPECT_EQ(testkit::read_file(app / "pellora.old"), running_program);
    const std::string at_the_path = testkit::read_file(exe);
    EXPECT_TRUE(at_the_path == running_program || at_the_path == new_version);
    testkit::write_file(go, "");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), said::update_busy);
    EXPECT_EQ(source.requests(), asked);

    auto answer = first.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), said::update_rolled_back);
    expect_running_version_as_it_was();
    EXPECT_FALSE(fs::exists(app / "pellora.old"));

    // Another process holding either lock the same way: the executable's, or the second launcher's data folder's.
    for (const fs::path& lock : {install::install_lock_folder(exe), facts.data_folder / "update.lock"}) {
        auto held = lock == install::install_lock_folder(exe) ? install::try_install_lock(exe) : store::try_lock(lock);
        ASSERT_TRUE(held && *held) << lock;
        answer = install(bundle.version, bundle.sha256, second_state);
        ASSERT_FALSE(answer) << lock;
        EXPECT_EQ(answer.error(), said::update_busy) << lock;
        EXPECT_EQ(source.requests(), asked) << lock;
    }
    expect_running_version_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(OfOneExecutable, SecondInstall,
                         ::testing::Values(SecondLauncher{"same_launcher", Second::same_launcher},
                                           SecondLauncher{"same_data_folder", Second::same_data_folder},
                                           SecondLauncher{"data_folder_of_its_own", Second::own_data_folder}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateInstall, AVerdictOtherThanAnOfferIsAnsweredAndNothingIsDownloaded) {
    release::Bundle bundle;
    bundle.id = std::string(release::platform_id());
    bundle.version = "0.9.7";
    bundle.file = "pellora-0.9.7";
    bundle.size = 10;
    bundle.sha256 = release::sha256_hex("0123456789");
    bundle.href = "/files/pellora-0.9.7";
    bundle = update_source::signed_release(testkit::ReleaseSigner::test_build_key(), bundle);
    source.answer("/api/v1/downloads", {.body = update_source::manifest_of({bundle})});
    auto answer = install(bundle);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), said::update_same);
    EXPECT_EQ(source.requests("/files/pellora-0.9.7"), 0u);
}

TEST_F(UpdateInstall, AFileNameOrHrefOutOfTheUpdatesFolderIsNotServed) {
    for (auto [file, href] : {std::pair{"x..exe", "/f"}, std::pair{"a\\b", "/f"}, std::pair{"a/b", "/f"},
                              std::pair{"ok", "//elsewhere.test/f"}, std::pair{"ok", "f"}}) {
        release::Bundle bundle;
        bundle.id = std::string(release::platform_id());
        bundle.version = "1.0.0";
        bundle.file = file;
        bundle.size = 4;
        bundle.sha256 = release::sha256_hex("abcd");
        bundle.href = href;
        bundle = update_source::signed_release(testkit::ReleaseSigner::test_build_key(), bundle);
        source.answer("/api/v1/downloads", {.body = update_source::manifest_of({bundle})});
        auto answer = install(bundle);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), said::update_no_file) << file << " " << href;
    }
    EXPECT_EQ(source.requests(), 5u);
}

// The part file is written where it lies, and a failure to write it names it.
TEST_F(UpdateInstall, APartFileThatCannotBeWrittenIsNamed) {
    auto bundle = offer(announcing_program);
    fs::create_directories(updates / "pellora-1.0.0.part" / "in-the-way");
    auto answer = install(bundle);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "cannot write " + (updates / "pellora-1.0.0.part").string() + ": " + os::error_text(EISDIR));
    EXPECT_FALSE(fs::exists(updates / "pellora-1.0.0.verified"));
    EXPECT_TRUE(windows.asked_to_close.empty());
    expect_running_version_as_it_was();
}

// A linked updates folder is another folder of the person's: nothing is downloaded into it or removed from it.
TEST_F(UpdateInstall, ALinkedUpdatesFolderIsNeitherWrittenNorSwept) {
    auto bundle = offer(announcing_program);
    const fs::path elsewhere = updates.parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    testkit::write_file(elsewhere / "pellora-1.0.0.part", "a person's own file");
    fs::remove_all(updates);
    fs::create_directory_symlink(elsewhere, updates);
    auto answer = install(bundle);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "cannot keep the download: the folder \"updates\" is a link");
    EXPECT_EQ(testkit::read_file(elsewhere / "pellora-1.0.0.part"), "a person's own file");
    EXPECT_EQ(source.requests(bundle.href), 0u);
    EXPECT_TRUE(windows.asked_to_close.empty());
    expect_running_version_as_it_was();
}

// A download that trickles ends at its limit, which grows with the signed size from a least rate: the answer
// is the fetch's sentence, and nothing is written or closed.
TEST_F(UpdateInstall, ADownloadSlowerThanTheLeastRateEndsWithItsSentence) {
    auto bundle = offer(announcing_program);
    source.answer(bundle.href, {.body = announcing_program, .trickle = 50ms});
    pace = {.base = 400ms, .least_rate = 1000};
    auto answer = install(bundle);
    ASSERT_FALSE(answer);
    const auto whole = update::download_limits(bundle.size, pace).whole;
    EXPECT_EQ(whole, 400ms + std::chrono::seconds((announcing_program.size() + 999) / 1000));
    EXPECT_EQ(answer.error(),
              "the update source did not send the whole answer in " + std::to_string(whole.count()) + " ms");
    EXPECT_FALSE(fs::exists(updates / "pellora-1.0.0.part"));
    EXPECT_TRUE(windows.asked_to_close.empty());
    expect_running_version_as_it_was();
}

TEST_F(UpdateInstall, LeftOversOfAnEarlierAttemptAreRemovedFirst) {
    fs::create_directories(updates);
    testkit::write_file(updates / "pellora-1.0.0.part", "old part");
    testkit::write_file(updates / "pellora-1.0.0.verified", "old verified");
    auto bundle = offer(silent, std::string("short"));
    auto answer = install(bundle);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), said::update_size);
    EXPECT_FALSE(fs::exists(updates / "pellora-1.0.0.part"));
    EXPECT_FALSE(fs::exists(updates / "pellora-1.0.0.verified"));
}

// What a killed install left (a copy beside the executable that no process holds, the downloads of other
// releases) goes at the next start, and at the next install; a copy whose writer still holds it stays, whatever
// the id in its name, and while another install holds the lock a start leaves its downloads alone.
TEST_F(UpdateInstall, WhatAKilledInstallLeftGoesAtTheNextStartOrInstall) {
    const fs::path dead_copy = app / ("pellora.tmp" + std::to_string(testkit::ended_process()));
    const fs::path live_copy = app / ("pellora.tmp" + std::to_string(testkit::ended_process()));
    std::optional<testkit::LockedByAnotherProcess> live_writer;
    const std::vector<fs::path> downloads = {updates / "pellora-0.9.8.verified", updates / "pellora-0.9.8.part",
                                             updates / "pellora-1.0.0.verified"};
    auto leave_behind = [&] {
        fs::create_directories(updates);
        for (const fs::path& file : downloads) testkit::write_file(file, "a download");
        testkit::write_file(dead_copy, "part of a copy");
        testkit::write_file(live_copy, "a copy being written");
        if (!live_writer) live_writer.emplace(live_copy);
        ASSERT_TRUE(live_writer->holds());
        fs::create_directories(updates / "kept.verified");  // a folder is no download
    };
    auto left = [&] {
        std::vector<std::string> names;
        for (const fs::path& file : downloads)
            if (fs::exists(file)) names.push_back(file.filename().string());
        if (fs::exists(dead_copy)) names.push_back("the dead process's copy");
        EXPECT_TRUE(fs::exists(live_copy)) << "a held copy stays";
        EXPECT_TRUE(fs::is_directory(updates / "kept.verified"));
        return names;
    };

    // An install under way holds both locks; a start that finds either held leaves everything.
    for (const fs::path& lock : {data / "update.lock", install::install_lock_folder(exe)}) {
        leave_behind();
        auto held = lock == install::install_lock_folder(exe) ? install::try_install_lock(exe) : store::try_lock(lock);
        ASSERT_TRUE(held && *held);
        remove_install_leftovers(data, exe);
        EXPECT_EQ(left().size(), downloads.size() + 1) << "while an install holds " << lock << " nothing goes";
    }
    remove_install_leftovers(data, exe);
    EXPECT_EQ(left(), std::vector<std::string>{}) << "at start";

    leave_behind();
    auto bundle = offer(announcing_program);
    auto answer = install(bundle);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(left(), std::vector<std::string>{}) << "at install";
    live_writer.reset();
    for (pid_t child : testkit::children()) ::kill(child, SIGKILL);
    EXPECT_TRUE(testkit::no_children_soon());
}

// A long new version that starts and announces itself as the product does: the announcing program, made long
// by a comment it never reads.
std::string long_announcing_program(std::size_t size) {
    std::string program = announcing_program + "#";
    program.resize(size - 1, 'n');
    return program + "\n";
}

// A release of exactly its signed size sent in 1 KiB chunks installs: the framing of its many chunks is what
// such an answer needs, not a flood.
TEST_F(UpdateInstall, AReleaseInSmallChunksInstalls) {
    const std::string new_version = long_announcing_program(40 << 20);
    auto bundle = offer(new_version);
    source.answer(bundle.href, {.body = new_version, .chunk = 1024});
    auto answer = install(bundle);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(testkit::read_file(exe), new_version);
    for (pid_t child : testkit::children()) ::kill(child, SIGKILL);
    EXPECT_TRUE(testkit::no_children_soon());
}

// The release is held once in memory from its download to its write: the process's peak rises by about its
// size, not by two or three times it.
TEST_F(UpdateInstall, AReleaseIsHeldOnceInMemory) {
    if (!testkit::memory_tells) GTEST_SKIP() << "memory says nothing under the sanitizers";
    constexpr std::size_t size = 64 << 20;
    auto bundle = offer(long_announcing_program(size));
    const testkit::PeakGrowth growth;
    auto answer = install(bundle);
    const std::uint64_t grown = growth.bytes();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_LT(grown, size + 8 * 1024 * 1024);
    for (pid_t child : testkit::children()) ::kill(child, SIGKILL);
    EXPECT_TRUE(testkit::no_children_soon());
}

// The end of the process (a close, SIGTERM) while the release is still fetched stops the fetch: the install
// answers at once that nothing was installed, no window is asked to close, nothing is left in the updates
// folder, and only then may the process end.
TEST_F(UpdateInstall, TheEndOfTheProcessStopsAFetchAndNothingIsInstalled) {
    auto bundle = offer(announcing_program);
    struct Case {
        std::string target;  // what the source never finishes sending
        update_source::Answer answer;
    };
    const Case cases[] = {
        {bundle.href, {.body = announcing_program, .stall_body = true}},
        {"/api/v1/downloads", {.hang = true}},
    };
    for (const Case& c : cases) {
        state::AppState closing{state.facts};
        (**closing.settings.lock()).update_url = source.url("/api/v1/downloads");
        offer(announcing_program);
        source.answer(c.target, c.answer);
        const std::size_t asked = source.requests(c.target);
        auto answer = std::async(std::launch::async, [&] { return install(bundle.version, bundle.sha256, &closing); });
        for (const auto until = Clock::now() + 60s; source.requests(c.target) == asked && Clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(source.requests(c.target), asked + 1) << c.target;
        std::this_thread::sleep_for(100ms);

        std::promise<void> ended;
        const auto start = Clock::now();
        EXPECT_FALSE(closing.write_jobs.end_when_idle([&] { ended.set_value(); })) << c.target;
        // A wide margin: the stop takes milliseconds, and what fails is a fetch that goes on to the source's
        // silence limits (15 s for an answer's head, 30 s between pieces of its body) or for ever.
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << c.target;
        EXPECT_EQ(ended.get_future().wait_for(60s), std::future_status::ready) << c.target;
        EXPECT_LT(Clock::now() - start, 12s) << c.target;
        auto got = answer.get();
        ASSERT_FALSE(got) << c.target;
        EXPECT_EQ(got.error(), "the launcher is closing, so nothing was installed") << c.target;

        expect_running_version_as_it_was();
        EXPECT_FALSE(fs::exists(app / "pellora.old")) << c.target;
        EXPECT_TRUE(!fs::exists(updates) || fs::is_empty(updates)) << c.target;
        EXPECT_TRUE(windows.asked_to_close.empty()) << c.target;
        EXPECT_FALSE(windows.end()) << c.target;
    }
}

}  // namespace
}  // namespace pellora::commands
