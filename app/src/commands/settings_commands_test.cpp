/*
 * Calls the settings commands by name through a Process over a temporary folder, and compares the
 * answers' text with the file left on disk. Most tests prepare the folder, make a call, then read
 * back with settings_get, which shows whether the held settings and the file still agree. Refusals
 * and failed writes are checked for what they leave behind as well as for what they say. Two tests
 * call start::load_stores directly, to see what a start cleans up and which errors it reports.
 */
#include "commands/settings_commands.hpp"

#include "testkit/processes.hpp"
#include "testkit/store_commands_fixture.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

// Compared as exact text, so the order of the fields counts as well as their values.
const std::string defaults_answer =
    R"({"default_store":"credman","update_url":"","last_ports":{},"windows":{},"update_checked":0,"check_at_start":true})";

TEST(UpdateSource, EmptyOrHttpsInAnyCase) {
    struct Case {
        std::string url;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"", true},
        {"   ", true},
        {"https://", true},
        {"HTTPS://updates.test/x", true},
        {" \u00A0https://a ", true},
        {"http://127.0.0.1/", false},
        {"ftp://x", false},
        {"https:/x/", false},
        {"https:", false},
        {"xhttps://a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_https_source(c.url), c.accepted) << c.url;
}

class SettingsCommands : public ::testing::Test {
protected:
    // Declared before `path`, whose initializer uses it: members are initialized in the order of
    // declaration.
    testkit::TempDir dir;
    fs::path path = dir / "settings.json";
};

TEST_F(SettingsCommands, AMissingFileAnswersTheDefaults) {
    Process p(dir.path());
    EXPECT_EQ(p.text("settings_get", "{}"), defaults_answer);
    // Reading the defaults must not create the file.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsCommands, SetMergesThePersonsValuesOverTheHeldRest) {
    // The window's place is given here as an array, [-5,6,7,8], and comes back as x -5, y 6, w 7,
    // h 8: the reader takes both forms, the writer uses the object. The ports come back sorted by
    // name.
    testkit::write_file(path, R"({"last_ports":{"b":2,"a":1},"windows":{"k":[-5,6,7,8]},"update_checked":99})");
    Process p(dir.path());
    // The request also carries last_ports and update_checked, which are not the person's to set:
    // port "z" and the 5 are dropped, and the held ports and 99 stay.
    EXPECT_EQ(p.text("settings_set", R"({"settings":{"default_store":"vault","update_url":" HTTPS://u.test ",)"
                                     R"("check_at_start":false,"last_ports":{"z":9},"update_checked":5}})"),
              "null");
    const std::string expected =
        R"({"default_store":"vault","update_url":" HTTPS://u.test ","last_ports":{"a":1,"b":2},)"
        R"("windows":{"k":{"x":-5,"y":6,"w":7,"h":8}},"update_checked":99,"check_at_start":false})";
    EXPECT_EQ(p.text("settings_get", "{}"), expected);
    EXPECT_EQ(
        testkit::read_file(path),
        "{\n  \"default_store\": \"vault\",\n  \"update_url\": \" HTTPS://u.test \",\n  \"last_ports\": {\n"
        "    \"a\": 1,\n    \"b\": 2\n  },\n  \"windows\": {\n    \"k\": {\n      \"x\": -5,\n      \"y\": 6,\n"
        "      \"w\": 7,\n      \"h\": 8\n    }\n  },\n  \"update_checked\": 99,\n  \"check_at_start\": false\n}");

    // An empty object is not "no change": the three values the person edits fall back to their
    // defaults, so "vault" becomes "credman" and the URL is emptied, while ports, windows and 99
    // stay.
    EXPECT_EQ(p.text("settings_set", R"({"settings":{}})"), "null");
    EXPECT_EQ(p.text("settings_get", "{}"),
              R"({"default_store":"credman","update_url":"","last_ports":{"a":1,"b":2},)"
              R"("windows":{"k":{"x":-5,"y":6,"w":7,"h":8}},"update_checked":99,"check_at_start":true})");
}

TEST_F(SettingsCommands, RefusalsChangeNothing) {
    Process p(dir.path());
    // Saved first, so that there is a file, and held settings other than the defaults, for the
    // refusals to leave alone.
    ASSERT_EQ(p.text("settings_set", R"({"settings":{"update_url":"https://a.test"}})"), "null");
    const std::string before = testkit::read_file(path);
    const std::string held = p.text("settings_get", "{}");
    struct Case {
        std::string arguments;
        std::string window;
        std::string refusal;
    };
    // Refusals while decoding the arguments carry this prefix; those of the command's own URL
    // check do not.
    const std::string frame = "invalid args `settings` for command `settings_set`: ";
    // 70000 is past the 65535 a port can hold, and the array has seven elements for six fields.
    // The two "router-1" rows show the order of the checks: a wrong type is reported even from
    // that window, and the window is refused only once the arguments decode.
    std::vector<Case> cases = {
        {R"({"settings":{"update_url":"http://127.0.0.1/"}})", "main", "The update source must be an https:// URL."},
        {R"({"settings":{"update_url":"https:/x"}})", "main", "The update source must be an https:// URL."},
        {"{}", "main", frame + "command settings_set missing required key settings"},
        {R"({"settings":{"update_url":"a","update_url":"b"}})", "main", frame + "duplicate field `update_url`"},
        {R"({"settings":{"last_ports":{"x":70000}}})", "main", frame + "invalid value: integer `70000`, expected u16"},
        {R"({"settings":{"windows":{"k":{"x":0,"y":0,"w":0}}}})", "main", frame + "missing field `h`"},
        {R"({"settings":["none","",{},{},0,true,1]})", "main",
         frame + "invalid length 7, expected fewer elements in array"},
        {R"({"settings":{"update_url":5}})", "router-1", frame + "invalid type: integer `5`, expected a string"},
        {R"({"settings":{}})", "router-1", "not from this window"},
    };
    for (const auto& c : cases) {
        auto answer = p.call("settings_set", c.arguments, c.window);
        EXPECT_FALSE(answer.ok) << c.arguments;
        EXPECT_EQ(answer.text, c.refusal) << c.arguments;
    }
    EXPECT_EQ(testkit::read_file(path), before);
    EXPECT_EQ(p.text("settings_get", "{}"), held);
}

TEST_F(SettingsCommands, AFailedWriteKeepsTheHeldSettings) {
    Process p(dir.path());
    // A folder under the name this process would give its temporary file makes the write fail.
    fs::create_directory(dir / ("settings.tmp" + std::to_string(::getpid())));
    auto answer = p.call("settings_set", R"({"settings":{"default_store":"none"}})");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("cannot write ")) << answer.text;
    // "none" must not show here: the held settings are replaced only after a successful write.
    EXPECT_EQ(p.text("settings_get", "{}"), defaults_answer);
}

// Settings writes take no lock file: a start removes the temporary files that ended writers left, and only those.
// A writer is alive while it holds its file's lock, whatever the id in the name: a held file stays, and so do a
// link (as a link, never followed), a folder and another store's file.
TEST_F(SettingsCommands, AStartRemovesTheTemporaryFilesOfEndedWriters) {
    const auto temporary = [&](pid_t pid) { return dir / ("settings.tmp" + std::to_string(pid)); };
    const fs::path ended = temporary(testkit::ended_process());
    const fs::path link = temporary(testkit::ended_process());
    const fs::path folder = temporary(testkit::ended_process());
    const fs::path free_init = temporary(1);          // the init process runs, but holds no settings file's lock
    const fs::path free_own = temporary(::getpid());  // as a launcher of another pid namespace may leave it
    const fs::path held = temporary(testkit::ended_process());  // a writer of another pid namespace at work
    const fs::path other_store = dir / ("addressbook.tmp" + std::to_string(testkit::ended_process()));
    for (const fs::path& file : {ended, free_init, free_own, held, other_store}) testkit::write_file(file, "left");
    testkit::write_file(dir / "outside", "kept");
    fs::create_symlink(dir / "outside", link);
    fs::create_directory(folder);
    // The lock belongs to another process, as a live writer's would; unless it is really held, the
    // file would go like the other leftovers, hence the assertion below.
    testkit::LockedByAnotherProcess writer(held);
    ASSERT_TRUE(writer.holds());

    (void)start::load_stores(dir.path());
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_FALSE(fs::exists(free_init));
    EXPECT_FALSE(fs::exists(free_own));
    EXPECT_EQ(testkit::read_file(held), "left");
    // symlink_status looks at the link itself, where status would follow it to "outside".
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(testkit::read_file(dir / "outside"), "kept");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(other_store));

    // The same file goes at the next start once its lock is released, so it was the lock alone
    // that kept it.
    writer.let_go();
    (void)start::load_stores(dir.path());
    EXPECT_FALSE(fs::exists(held));
}

TEST_F(SettingsCommands, ADamagedFileAtStartIsALoadErrorAndTheNextSaveReplacesIt) {
    testkit::write_file(path, "\xEF\xBB\xBF{}");
    testkit::write_file(dir / "addressbook.json", "[");
    auto loaded = start::load_stores(dir.path());
    // The errors come in a fixed order, the address book's before the settings'. Only the book's
    // asks for the file to be moved aside.
    ASSERT_EQ(loaded.errors.size(), 2u);
    EXPECT_EQ(loaded.errors[0], (dir / "addressbook.json").string() +
                                    " is damaged (EOF while parsing a list at line 1 column 1); it was not changed. "
                                    "Move it aside to start a new one.");
    EXPECT_EQ(loaded.errors[1], path.string() + " is damaged (expected value at line 1 column 1)");
    EXPECT_FALSE(loaded.book);
    // `loaded` is moved from here, so every check on it has to come before.
    Process p(dir.path(), std::move(loaded));
    EXPECT_EQ(p.text("settings_get", "{}"), defaults_answer);  // the damaged file keeps the defaults held
    EXPECT_EQ(p.text("settings_set", R"({"settings":{"check_at_start":false}})"), "null");
    // Read from the disk rather than through the process, to prove that the damaged file was
    // replaced by one that parses.
    auto read = settings::read_settings(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->check_at_start);
}

TEST_F(SettingsCommands, ChangesOfAnotherProcessAreSeenAndDamageLeavesTheHeldCopy) {
    Process p(dir.path());
    testkit::write_file(path, R"({"default_store":"none"})");
    // Position 1 is just after the opening brace, as default_store is the first field.
    EXPECT_EQ(p.text("settings_get", "{}").find(R"("default_store":"none")"), 1u);
    // The failed reload is not reported to the caller: the answer still gives "none", read before
    // the damage.
    testkit::write_file(path, "{damaged");
    EXPECT_EQ(p.text("settings_get", "{}").find(R"("default_store":"none")"), 1u);
}

}  // namespace
}  // namespace pellora::commands
