// Every store file is read within a limit judged by its size first: a file far over it (sparse, so it takes no
// disk) is refused before a byte of it is read, in a process whose memory could not hold it, and every command
// that reads it answers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/store_commands_fixture.hpp"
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

}  // namespace
}  // namespace pellora::commands
