// Every store file is read within a limit judged by its size first: a file far over it (sparse, so it takes no
// disk) is refused before a byte of it is read, in a process whose memory could not hold it, and every command
// that reads it answers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "commands/store_commands_fixture.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StoreFileLimits, AFileOverItsLimitIsRefusedByItsSizeAndTheCommandsAnswer) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
    struct Row {
        const char* file;
        std::string refused;  // what the commands that read it say, beside their answers
    };
    const Row rows[] = {
        {"addressbook.json", ""}, {"settings.json", ""}, {"pins-by-device.json", ""},
        {"pins.json", ""},        {"known_units", ""},
    };
    constexpr std::uint64_t huge = std::uint64_t{2} << 30;
    for (const Row& row : rows) {
        testkit::TempDir dir;
        const fs::path file = dir / row.file;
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
        EXPECT_EQ(said, "") << row.file;
        EXPECT_EQ(fs::file_size(file), huge) << row.file << " is left as it was";
    }
}

}  // namespace
}  // namespace pellora::commands
