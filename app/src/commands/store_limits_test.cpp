// Every store file is read within a limit judged by its size first: a file far over it (sparse, so it takes no
// disk) is refused before a byte of it is read, in a process whose memory could not hold it, and every command
// that reads it answers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "said/said.hpp"
#include "settings/settings.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "transfer/pending_import.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StoreFileLimits, AFileOverItsLimitIsRefusedByItsSizeAndTheCommandsAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit cannot be set under the sanitizers";
#endif
    // What the commands answer when the file is refused: the book says why it is empty; the settings, the pins
    // and the known device keys read as none, as when they cannot be read at all.
    const char* const rows[] = {"addressbook.json", "settings.json", "pins-by-device.json", "pins.json", "known_units"};
    constexpr std::uint64_t huge = std::uint64_t{2} << 30;
    for (const std::string row : rows) {
        testkit::TempDir dir;
        const fs::path file = dir / row;
        testkit::write_file(file, "");
        fs::resize_file(file, huge);  // the rest a hole: no disk taken
        const std::string said = testkit::answer_within_memory(256 << 20, [&] {
            std::string answers;
            const auto start = std::chrono::steady_clock::now();
            testing::Process p(dir.path());
            for (const auto& [command, arguments] :
                 {std::pair{"book_list", "{}"}, std::pair{"settings_get", "{}"}, std::pair{"pins_list", "{}"},
                  std::pair{"forget_unit_key", R"({"serial":"S1"})"}})
                answers += std::string(command) + ": " + p.text(command, arguments) + "\n";
            if (std::chrono::steady_clock::now() - start > 10s) answers += "slow\n";
            return answers;
        });
        const std::string book_error =
            row == "addressbook.json" ? "\"cannot read " + file.string() + ": File too large (os error 27)\"" : "null";
        EXPECT_EQ(said, R"(book_list: {"entries":[],"workspaces":[],"default_store":"credman","error":)" + book_error +
                            "}\n"
                            R"(settings_get: {"default_store":"credman","update_url":"","last_ports":{},"windows":{},)"
                            R"("update_checked":0,"check_at_start":true})"
                            "\n"
                            R"(pins_list: {"pins":[],"units":[]})"
                            "\nforget_unit_key: null\n")
            << row;
        EXPECT_EQ(fs::file_size(file), huge) << row << " is left as it was";
    }
}

// No change writes a store file longer than the program reads back: on an address book just under its limit, a
// save, a workspace and an import are each refused with the sentence, and the book stays as it was, read.
TEST(StoreFileLimits, AChangePastTheReadLimitIsRefusedAndTheFileStaysAsItWas) {
    testkit::TempDir dir;
    const fs::path file = dir / "addressbook.json";
    book::Entry big{"b1", "", "10.0.0.1", "admin", book::Store::none, ""};
    big.name.assign(book::most_file_bytes - 100 - book::book_text({big}, {}).size(), 'n');
    const std::string text = book::book_text({big}, {});
    ASSERT_EQ(text.size(), book::most_file_bytes - 100);
    testkit::write_file(file, text);
    testing::Process p(dir.path());
    auto import_waits = [&] {
        transfer::Payload payload;
        payload.entries.push_back(book::Entry{"x1", "one more", "10.0.0.9", "admin", book::Store::none, ""});
        (*p.state.pending_import.lock())->replace(transfer::PendingImport(std::move(payload)));
    };
    const std::pair<const char*, std::string> rows[] = {
        {"book_save",
         R"({"req":{"entry":{"id":"","name":"one more","address":"10.0.0.2","user":"admin","store":"none","group":""}}})"},
        {"workspace_save", R"({"workspace":{"id":"","name":"W","entries":["b1"]}})"},
        {"book_import_apply", R"({"choices":{}})"},
    };
    for (const auto& [command, arguments] : rows) {
        SCOPED_TRACE(command);
        import_waits();
        EXPECT_EQ(p.text(command, arguments),
                  "refused: cannot write " + file.string() + ": " + std::string(said::past_read_limit));
        EXPECT_TRUE(testkit::read_file(file) == text);
        const std::string listed = p.text("book_list", "{}");
        EXPECT_NE(listed.find(R"("id":"b1")"), std::string::npos);
        EXPECT_NE(listed.find(R"("error":null)"), std::string::npos);
    }
    for (const auto& left : fs::directory_iterator(dir.path()))
        EXPECT_EQ(left.path().filename().string().find(".tmp"), std::string::npos) << left.path();
}

// settings.json is written within the limit it is read back with: an update source that would make it longer is
// refused with the sentence, the file as it was, and the settings the next start reads are the ones saved before.
TEST(StoreFileLimits, SettingsPastTheirReadLimitAreNotWritten) {
    testkit::TempDir dir;
    testing::Process p(dir.path());
    ASSERT_EQ(p.text("settings_set", R"({"settings":{"default_store":"vault"}})"), "null");
    const std::string before = testkit::read_file(dir / "settings.json");
    const std::string far = "https://" + std::string(settings::most_file_bytes, 'u');
    EXPECT_EQ(p.text("settings_set", R"({"settings":{"default_store":"none","update_url":")" + far + R"("}})"),
              "refused: cannot write " + (dir / "settings.json").string() + ": " + std::string(said::past_read_limit));
    EXPECT_TRUE(testkit::read_file(dir / "settings.json") == before);
    testing::Process next(dir.path());
    EXPECT_NE(next.text("settings_get", "{}").find(R"("default_store":"vault")"), std::string::npos);
}

}  // namespace
}  // namespace pellora::commands
