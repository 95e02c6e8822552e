// book_save and book_delete moving kept passwords through the real Secret Service store (the gnome-keyring that
// with-keyring starts), with the vault side held in memory: each password ends where its entry's store says,
// and none is ever written to a file in the clear, neither in the data folder nor among the keyring's files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/store_commands_fixture.hpp"
#include "cred/credentials.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

std::string save(const std::string& id, const std::string& store, const std::string& password) {
    return R"({"req":{"entry":{"id":")" + id + R"(","name":"n","address":"10.0.0.1","user":"u","store":")" + store +
           R"("},"password":)" + password + "}}";
}

class KeyringCommands : public ::testing::Test {
protected:
    testkit::TempDir data;
    Process p{data.path()};

    void SetUp() override { p.state.credentials = cred::make_secret_service_store(); }

    // What the keyring keeps for the entry: its password, "(none)", or the failure.
    std::string kept(const std::string& id) {
        auto read = cred::read_entry_password(*p.state.credentials, id);
        if (read.error) return "failed: " + *read.error;
        return read.password ? read.password->text() : "(none)";
    }
    std::string in_vault(const std::string& id) { return p.vault.in_file(id); }
};

TEST_F(KeyringCommands, KeptPasswordsFollowTheirEntryThroughTheKeyring) {
    const std::string id = "0123456789abcdef";
    p.vault.unlock();
    struct Step {
        std::string command;
        std::string arguments;
        std::string in_keyring;
        std::string in_vault;
    };
    std::vector<Step> steps = {
        {"book_save", save(id, "credman", R"("first-canary-5501")"), "first-canary-5501", "(none)"},
        {"book_save", save(id, "credman", R"("second-canary-5502")"), "second-canary-5502", "(none)"},
        {"book_save", save(id, "credman", "null"), "second-canary-5502", "(none)"},
        {"book_save", save(id, "vault", "null"), "(none)", "second-canary-5502"},
        {"book_save", save(id, "credman", "null"), "second-canary-5502", "(none)"},
        {"book_save", save(id, "none", "null"), "(none)", "(none)"},
        {"book_save", save(id, "credman", R"("third-canary-5503")"), "third-canary-5503", "(none)"},
        {"book_delete", R"({"id":")" + id + R"("})", "(none)", "(none)"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.arguments);
        auto answer = p.call(step.command, step.arguments);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(kept(id), step.in_keyring);
        EXPECT_EQ(in_vault(id), step.in_vault);
    }

    // An item under the id of an entry kept nowhere (another program's, or one left behind) goes with the entry's
    // next save, a rename or a password typed.
    for (const char* typed : {"null", R"("typed-5506")"}) {
        SCOPED_TRACE(typed);
        ASSERT_TRUE(p.call("book_save", save(id, "none", "null")).ok);
        ASSERT_FALSE(cred::credential_write(*p.state.credentials,
                                            std::get<cred::CredentialRecord>(cred::credential_entry(id)),
                                            "stray-5505"));
        ASSERT_EQ(kept(id), "stray-5505");
        const auto saved = p.call("book_save", save(id, "none", typed));
        ASSERT_TRUE(saved.ok) << saved.text;
        EXPECT_EQ(kept(id), "(none)");
    }

    // The last password stays in the keyring for a second entry, so that its sealed file holds one.
    ASSERT_TRUE(p.call("book_save", save("fedcba9876543210", "credman", R"("fourth-canary-5504")")).ok);
    const char* work = std::getenv("PELLORA_KEYRING_WORK");
    ASSERT_NE(work, nullptr);
    std::size_t files = 0;
    for (const fs::path& folder : {data.path(), fs::path(work)})
        for (const auto& item : fs::recursive_directory_iterator(folder)) {
            if (!item.is_regular_file()) continue;
            ++files;
            const std::string bytes = testkit::read_file(item.path());
            for (std::string canary : {"first-canary", "second-canary", "third-canary", "fourth-canary"}) {
                auto wide = cred::utf16le_bytes(canary);
                EXPECT_EQ(bytes.find(canary), std::string::npos) << item.path();
                EXPECT_EQ(bytes.find(std::string(wide.begin(), wide.end())), std::string::npos) << item.path();
            }
        }
    EXPECT_GT(files, 1u);  // the address book and the keyring's own file at least
    EXPECT_TRUE(fs::exists(data / "addressbook.json"));
}

}  // namespace
}  // namespace pellora::commands
