// check_update against a real update source on loopback (its CA trusted by this process alone), with
// releases signed by the key pair the test build trusts; update_due's table; the stamp of a check in the file
// and in memory.
#include "commands/update_commands.hpp"

#include <cstdlib>

#include "testkit/store_commands_fixture.hpp"
#include "release/release.hpp"
#include "testkit/release_signer.hpp"
#include "update/source.hpp"
#include "update_source/manifest.hpp"
#include "update_source/server.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

TEST(UpdateDue, OncePerDayWhenCheckingAtStartIsOn) {
    struct Case {
        bool at_start;
        std::uint64_t checked;
        std::uint64_t now;
        bool due;
    };
    const Case cases[] = {
        {true, 1'000'000, 1'086'400, true},   // exactly a day
        {true, 1'000'000, 1'086'399, false},  // a second short of it
        {true, 1'000'000, 9'000'000, true},
        {false, 1'000'000, 9'000'000, false},  // checking at start off
        {false, 0, 9'000'000, false},
        {true, 2'000'000, 1'000'000, false},  // a last check in the future: a clock set back
        {true, 0, 86'400, true},
        {true, 0, 86'399, false},  // never checked, but the clock reads under a day
    };
    for (const auto& c : cases) {
        settings::Settings settings;
        settings.check_at_start = c.at_start;
        settings.update_checked = c.checked;
        EXPECT_EQ(check_due(settings, c.now), c.due) << c.at_start << " " << c.checked << " " << c.now;
    }
}

class UpdateCommands : public ::testing::Test {
protected:
    UpdateCommands() {
        source.write_ca(dir / "ca.pem");
        setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        fs::create_directories(data);
    }

    // A process whose settings name the test source's target.
    void use_source(Process& p, const std::string& target) {
        auto held = p.state.settings.lock();
        (**held).update_url = " " + source.url(target) + " ";
    }

    release::Bundle bundle(std::string version) {
        return update_source::signed_release(signer,
                                             {std::string(release::platform_id()), std::move(version), "pellora-new",
                                              4096, std::string(64, 'c'), "", "/files/pellora-new"});
    }

    testkit::TempDir dir;
    fs::path data = dir / "data";
    fs::path settings = data / "settings.json";
    update_source::Server source;
    testkit::ReleaseSigner signer = testkit::ReleaseSigner::test_build_key();
};

TEST_F(UpdateCommands, AnswersTheOfferOrTheSentenceAndStampsTheCheck) {
    auto unsigned_release = bundle("2.0");
    unsigned_release.sig.clear();
    struct Case {
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {update_source::manifest_of({bundle("V1.0-beta")}),
         R"({"current":"0.9.7","offer":{"version":"V1.0-beta","size":4096,"sha256":")" + std::string(64, 'c') +
             R"("},"said":null})"},
        {update_source::manifest_of({bundle("0.9.7.0")}),
         R"({"current":"0.9.7","offer":null,"said":"This is the latest version."})"},
        {update_source::manifest_of({bundle("0.9")}),
         R"({"current":"0.9.7","offer":null,"said":"The controller offers an older version; this app is never downgraded."})"},
        {update_source::manifest_of({unsigned_release}),
         R"({"current":"0.9.7","offer":null,"said":"The controller's Pellora is not signed with the release key, so it is not offered: this app never installs an unsigned update."})"},
        {"", R"({"current":"0.9.7","offer":null,"said":"The controller offers no Pellora to update to."})"},
        {"not json", R"({"current":"0.9.7","offer":null,"said":"The controller offers no Pellora to update to."})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::remove(settings);
        Process p(data);
        const std::string target = "/manifest-" + std::to_string(n++);
        source.answer(target, {.body = c.body});
        use_source(p, target);
        const std::uint64_t before = now_unix_secs();
        EXPECT_EQ(p.text("check_update", "{}"), c.answer) << c.body;
        // The missing file was written with the defaults and the stamp; the memory holds the stamp too.
        auto written = settings::read_settings(settings);
        ASSERT_TRUE(written) << written.error();
        EXPECT_GE(written->update_checked, before);
        EXPECT_LE(written->update_checked, now_unix_secs());
        EXPECT_TRUE(written->check_at_start);
        EXPECT_EQ((**p.state.settings.lock()).update_checked, written->update_checked);
        EXPECT_EQ(p.text("update_due", "{}"), "false");
    }
}

// The tests' build names no platform id of its own: its releases are those listed with the id "desktop", and
// another id of the same kind is not this program's.
TEST_F(UpdateCommands, TheReleaseOfferedIsTheDesktopOne) {
    ASSERT_EQ(release::platform_id(), "desktop");
    auto listed = [&](std::string id) {
        return update_source::signed_release(signer, {std::move(id), "1.0.0", "pellora-new", 4096, std::string(64, 'c'),
                                                      "", "/files/pellora-new"});
    };
    source.answer("/m", {.body = update_source::manifest_of({listed("desktop-other"), listed("desktop")})});
    Process p(data);
    use_source(p, "/m");
    EXPECT_EQ(p.text("check_update", "{}"), R"({"current":"0.9.7","offer":{"version":"1.0.0","size":4096,"sha256":")" +
                                                std::string(64, 'c') + R"("},"said":null})");
}

TEST_F(UpdateCommands, AFailedFetchIsTheAnswerAndNothingIsStamped) {
    testkit::write_file(settings, R"({"update_checked":5})");
    Process p(data);
    use_source(p, "/missing");
    EXPECT_EQ(p.text("check_update", "{}"), "refused: the update source answered 404 Not Found");
    EXPECT_EQ(testkit::read_file(settings), R"({"update_checked":5})");
    EXPECT_EQ((**p.state.settings.lock()).update_checked, 5u);
    EXPECT_EQ(p.text("update_due", "{}"), "true");
}

TEST_F(UpdateCommands, ADamagedSettingsFileIsNeverWritten) {
    source.answer("/m", {.body = update_source::manifest_of({bundle("0.9.7")})});
    testkit::write_file(settings, "{damaged");
    Process p(data);
    use_source(p, "/m");
    EXPECT_EQ(p.text("check_update", "{}"), R"({"current":"0.9.7","offer":null,"said":"This is the latest version."})");
    EXPECT_EQ(testkit::read_file(settings), "{damaged");
    EXPECT_NE((**p.state.settings.lock()).update_checked, 0u);
    // The file decides whether a check is due, and a file that does not read gives the defaults: due.
    EXPECT_EQ(p.text("update_due", "{}"), "true");
}

TEST_F(UpdateCommands, TheSourceInUseAndTheWindowCheck) {
    Process p(data);
    EXPECT_EQ(update_source_url(p.state), update::built_in_source());
    use_source(p, "/m");
    EXPECT_EQ(update_source_url(p.state), source.url("/m"));
    // A lock left by a failed holder gives the build's own source, not "busy".
    testkit::fail_while_holding(p.state.settings);
    EXPECT_EQ(update_source_url(p.state), update::built_in_source());

    for (const char* command : {"check_update", "update_due"}) {
        EXPECT_EQ(p.call(command, "{}", "router-1").text, "not from this window") << command;
    }
    EXPECT_EQ(source.requests(), 0u);
}

TEST_F(UpdateCommands, NoSourceConfigured) {
    if (!update::built_in_source().empty()) GTEST_SKIP() << "this build names an update source";
    Process p(data);
    EXPECT_EQ(p.text("check_update", "{}"),
              R"(refused: No update source is configured yet (Settings, "Update source").)");
    EXPECT_FALSE(fs::exists(settings));
}

}  // namespace
}  // namespace pellora::commands
