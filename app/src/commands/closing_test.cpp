// Once the process is ending (the launcher closed, SIGTERM), no write job starts: each is refused before it
// writes anything, so that the end never cuts one in half.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/store_commands_fixture.hpp"

namespace pellora::commands {
namespace {

using testing::Process;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Closing, NoWriteJobStartsOnceTheProcessIsEnding) {
    const struct {
        const char* command;
        const char* arguments;
    } jobs[] = {
        {"vault_create", R"({"master":"the master password"})"},
        {"vault_unlock", R"({"master":"the master password"})"},
        {"book_export", R"({"passphrase":"a passphrase of some length","withPasswords":false})"},
        {"book_import_apply", R"({"choices":{}})"},
        {"update_install", R"({"version":"1.0.0","sha256":"00"})"},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.command);
        testkit::TempDir dir;
        testkit::write_file(dir / "addressbook.json",
                            book::book_text({book::Entry{"e1", "n", "10.0.0.1", "u", book::Store::none, ""}}, {}));
        Process p(dir.path());
        const auto before = names_in(dir.path());
        ASSERT_TRUE(p.state.write_jobs.end_when_idle([] {}));
        EXPECT_EQ(p.text(job.command, job.arguments), "refused: the launcher is closing, so nothing was written");
        EXPECT_EQ(names_in(dir.path()), before);
    }
}

}  // namespace
}  // namespace pellora::commands
