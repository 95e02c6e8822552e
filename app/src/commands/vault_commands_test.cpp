/*
 * Drives the vault commands by name and JSON text over a temporary data folder, and compares the
 * exact answer, the bytes of vault.json and what goes to standard error. Two things are followed
 * side by side: the file on disk, and the unlocked vault that one Process holds in its own slot.
 * Tests that need passwords in the vault create it, fill it and lock it first, then plant an
 * address book or a changed vault file and unlock. Most refusals are followed by a look at the
 * file or the state, since a refused command must leave both as they were.
 */
#include "commands/vault_commands.hpp"

#include <sys/stat.h>

#include <functional>

#include "book/book_file.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "said/said.hpp"
#include "sealed/sealed_file.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

const std::string master_args = R"({"master":"the master password"})";
// Differs from the right one in its last letter only, so its length cannot be what gets it
// refused.
const std::string wrong_master_args = R"({"master":"the master passwort"})";
const std::string wrong(said::vault_wrong);

class VaultCommands : public ::testing::Test {
protected:
    testkit::TempDir dir;
    // Both paths are built from `dir`, so `dir` has to stay declared before them.
    fs::path vault_json = dir / "vault.json";
    fs::path book_path = dir / "addressbook.json";

    // The whole answer as text, so member order and spacing count too. The path goes in without
    // JSON escaping, which holds while the temporary folder's name needs none. The 12 is written
    // out, so a change of vault::min_master shows up here.
    std::string state_answer(bool exists, bool unlocked) {
        return std::string(R"({"exists":)") + (exists ? "true" : "false") + R"(,"unlocked":)" +
               (unlocked ? "true" : "false") + R"(,"path":")" + vault_json.string() + R"(","min_master":12})";
    }
    // A vault made by the command, holding these passwords, and locked again.
    void made_with(Process& p, const std::vector<std::pair<std::string, std::string>>& kept) {
        ASSERT_EQ(p.text("vault_create", master_args), "null");
        // The passwords go in between creating and locking, while this process still holds the
        // vault open.
        for (const auto& [id, password] : kept) p.vault.keep(id, password);
        ASSERT_EQ(p.text("vault_lock", "{}"), "null");
    }
    void plant(const std::vector<book::Entry>& entries) {
        testkit::write_file(book_path, book::book_text(entries, {}));
    }
    // The clean-up looks at the id and the store alone; the other fields are filler.
    static book::Entry kept_in(book::Store store, const std::string& id) {
        return book::Entry{id, "n", "10.0.0.1", "u", store, ""};
    }
};

TEST_F(VaultCommands, TheThreeStatesAndTheirSteps) {
    Process p(dir.path());
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(false, false));
    EXPECT_EQ(p.text("vault_lock", "{}"), "null") << "locking nothing is no failure";
    EXPECT_EQ(p.text("vault_create", master_args), "null");
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(true, true));
    EXPECT_EQ(p.text("vault_lock", "{}"), "null");
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(true, false));
    EXPECT_EQ(p.text("vault_unlock", master_args), "null");
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(true, true));

    // A wrong master password leaves the unlocked vault as it was.
    EXPECT_EQ(p.text("vault_unlock", wrong_master_args), "refused: " + wrong);
    // The failed unlock returns before hold() touches the slot, so the vault opened earlier is
    // still in it.
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(true, true));

    const std::string before = testkit::read_file(vault_json);
    EXPECT_EQ(p.text("vault_create", master_args),
              "refused: " + vault_json.string() + " already exists; unlock it instead");
    EXPECT_EQ(testkit::read_file(vault_json), before);

    // `exists` is asked of the disk and `unlocked` of the slot, so removing the file changes the
    // first and leaves the second true.
    fs::remove(vault_json);
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(false, true));
    fs::create_directory(vault_json);
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(false, true)) << "a folder of that name is no vault";
}

// What the state reports as no vault can still block a new one: create must refuse and neither
// replace the folder nor write through the link.
TEST_F(VaultCommands, AFolderOrALinkToNothingIsNoVaultToTheBarAndToCreateAlike) {
    struct Case {
        std::string what;
        // A function, because both cases use the same path: each obstacle can be made only once
        // the one before it is removed.
        std::function<void()> plant;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"a folder", [&] { fs::create_directory(vault_json); },
         "cannot replace " + vault_json.string() + ": Is a directory (os error 21)"},
        {"a link that leads nowhere", [&] { fs::create_symlink(dir / "nowhere", vault_json); },
         "cannot replace " + vault_json.string() + ": File exists (os error 17)"},
    };
    for (const Case& c : cases) {
        Process p(dir.path());
        c.plant();
        EXPECT_EQ(p.text("vault_state", "{}"), state_answer(false, false)) << c.what;
        EXPECT_EQ(p.text("vault_create", master_args), "refused: " + c.sentence) << c.what;
        EXPECT_EQ(p.text("vault_state", "{}"), state_answer(false, false)) << c.what;
        // is_symlink looks at the link itself; fs::exists would follow it to the missing target
        // and answer false.
        EXPECT_TRUE(fs::is_symlink(vault_json) || fs::is_directory(vault_json)) << c.what << " stays in place";
        // Had create followed the link, the new vault would have appeared under this name.
        EXPECT_FALSE(fs::exists(dir / "nowhere")) << c.what;
        // Removes the link or the empty folder, freeing the path for the next case.
        fs::remove(vault_json);
    }
}

// Opening a pipe for reading normally waits for a writer, and none ever comes here; unlock has to
// answer with an error instead of hanging.
TEST_F(VaultCommands, ANamedPipeAtVaultJsonIsRefusedAsUnreadable) {
    Process p(dir.path());
    ASSERT_EQ(::mkfifo(vault_json.c_str(), 0600), 0);
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(true, false));
    EXPECT_EQ(p.text("vault_unlock", master_args),
              "refused: cannot read " + vault_json.string() + ": Invalid argument (os error 22)");
    EXPECT_EQ(p.text("vault_create", master_args),
              "refused: " + vault_json.string() + " already exists; unlock it instead");
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(true, false));
}

TEST_F(VaultCommands, AnotherProcessCreatingFirstGetsTheSentenceAndNothingChanges) {
    Process first(dir.path());
    Process second(dir.path());
    ASSERT_EQ(first.text("vault_create", master_args), "null");
    const std::string before = testkit::read_file(vault_json);
    // Another password than the first one's: the refusal comes from the file being there, whatever
    // the master is.
    EXPECT_EQ(second.text("vault_create", R"({"master":"another master password"})"),
              "refused: " + vault_json.string() + " already exists; unlock it instead");
    EXPECT_EQ(testkit::read_file(vault_json), before);
    // The second process sees the first one's file but has nothing in its own slot.
    EXPECT_EQ(second.text("vault_state", "{}"), state_answer(true, false));
}

TEST_F(VaultCommands, UnlockRefusalsSayWhatWasWrongAndChangeNoByte) {
    Process p(dir.path());
    EXPECT_EQ(p.text("vault_unlock", master_args),
              "refused: cannot read " + vault_json.string() + ": No such file or directory (os error 2)");

    made_with(p, {{"a", "pa"}});
    const std::string sealed = testkit::read_file(vault_json);
    std::string altered = sealed;
    // Changes the character before the last quote mark and leaves the JSON well formed. A '0'
    // becomes '1' and anything else becomes '0', so the new character differs in either case.
    altered[altered.rfind('"') - 1] = altered[altered.rfind('"') - 1] == '0' ? '1' : '0';
    std::string export_file = sealed;
    // 15 is the length of "pellora-vault-1"; the longer name put in its place makes the file grow.
    export_file.replace(export_file.find("pellora-vault-1"), 15, "pellora-book-export-1");
    std::string other_settings = sealed;
    // 6 is the length of the text searched for. The master password given with this file is the
    // right one, so only the changed setting can cause the refusal.
    other_settings.replace(other_settings.find("\"t\": 3"), 6, "\"t\": 1");
    struct Case {
        const char* what;
        std::string file;
        std::string args;
        std::string answer;
    };
    // A wrong password, an altered file and broken JSON share one sentence, while a foreign format
    // name and foreign settings each get their own.
    const std::vector<Case> cases = {
        {"a wrong master password", sealed, wrong_master_args, "refused: " + wrong},
        {"an altered file", altered, master_args, "refused: " + wrong},
        {"no JSON", "{\"format\":", master_args, "refused: " + wrong},
        {"an export in its place", export_file, master_args,
         "refused: " + vault_json.string() + " is not a vault this version can read (\"pellora-book-export-1\")"},
        {"settings this app never writes", other_settings, master_args,
         "refused: " + std::string(said::vault_not_ours)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::write_file(vault_json, c.file);
        EXPECT_EQ(p.text("vault_unlock", c.args), c.answer);
        EXPECT_EQ(testkit::read_file(vault_json), c.file);
        // Even a file that cannot be parsed counts as existing, and no refused unlock may leave
        // anything in the slot.
        EXPECT_EQ(p.text("vault_state", "{}"), state_answer(true, false));
    }
}

TEST_F(VaultCommands, UnlockingPrunesWhatTheBookNoLongerKeepsThere) {
    Process p(dir.path());
    made_with(p, {{"a", "pa"}, {"b", "pb"}});
    // The book keeps "a" and "c" in the vault, and the vault holds "a" and "b". So "b" goes, its
    // entry having moved to the credential store, and "c" adds nothing, as there is no password
    // for it.
    plant({kept_in(book::Store::vault, "a"), kept_in(book::Store::credman, "b"), kept_in(book::Store::vault, "c")});
    const std::string before = testkit::read_file(vault_json);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(p.text("vault_unlock", master_args), "null");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p.vault.in_file(), (std::map<std::string, std::string>{{"a", "pa"}}));
    auto after = *sealed::parse_sealed_file(testkit::read_file(vault_json));
    // Removing "b" writes the file anew with a fresh nonce, while the key derivation settings
    // stay, so the same master password opens it again below.
    EXPECT_NE(after.nonce, sealed::parse_sealed_file(before)->nonce);
    EXPECT_EQ(after.kdf, sealed::parse_sealed_file(before)->kdf);

    // Nothing more to remove: the file keeps its bytes.
    const std::string pruned = testkit::read_file(vault_json);
    EXPECT_EQ(p.text("vault_lock", "{}"), "null");
    EXPECT_EQ(p.text("vault_unlock", master_args), "null");
    EXPECT_EQ(testkit::read_file(vault_json), pruned);
}

// Covers both ways to an empty list of ids to keep: a book without entries, and one whose only
// entry uses the credential store.
TEST_F(VaultCommands, ABookThatKeepsNoneInTheVaultDeletesNothingAndSaysSo) {
    for (const auto& entries :
         {std::vector<book::Entry>{}, std::vector<book::Entry>{kept_in(book::Store::credman, "a")}}) {
        // Each round needs a folder of its own, since create refuses where a vault.json already
        // exists.
        testkit::TempDir data;
        testkit::write_file(data / "addressbook.json", book::book_text(entries, {}));
        Process p(data.path());
        ASSERT_EQ(p.text("vault_create", master_args), "null");
        for (const char* id : {"a", "b", "c"}) p.vault.keep(id, "pw");
        ASSERT_EQ(p.text("vault_lock", "{}"), "null");
        const std::string before = testkit::read_file(data / "vault.json");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(p.text("vault_unlock", master_args), "null");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "vault: the address book keeps no password in the vault, which holds 3; none deleted\n");
        EXPECT_EQ(testkit::read_file(data / "vault.json"), before);
        EXPECT_EQ(p.vault.in_file().size(), 3u);
    }
}

// A missing book ends the clean-up early with success, before the ids to keep are counted, so the
// warning does not appear either. A book that cannot be read fails the whole unlock.
TEST_F(VaultCommands, NoAddressBookUnlocksEverythingWithoutAWordAndADamagedOneKeepsTheVaultLocked) {
    Process p(dir.path());
    made_with(p, {{"a", "pa"}, {"b", "pb"}});
    const std::string before = testkit::read_file(vault_json);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(p.text("vault_unlock", master_args), "null");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testkit::read_file(vault_json), before);
    EXPECT_FALSE(fs::exists(book_path));
    EXPECT_EQ(p.vault.in_file().size(), 2u);

    EXPECT_EQ(p.text("vault_lock", "{}"), "null");
    testkit::write_file(book_path, "{\"entries\": [");
    auto answer = p.call("vault_unlock", master_args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, book::read_book(book_path).error());
    // The master password was right, but the clean-up failed before hold(), so the opened vault
    // never reached the slot.
    EXPECT_EQ(p.text("vault_state", "{}"), state_answer(true, false));
    EXPECT_EQ(testkit::read_file(vault_json), before);
    EXPECT_EQ(testkit::read_file(book_path), "{\"entries\": [");
}

TEST_F(VaultCommands, OnlyTheLauncherWindowAndABusySlot) {
    Process p(dir.path());
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, std::string>>{{"vault_state", "{}"},
                                                          {"vault_lock", "{}"},
                                                          {"vault_create", master_args},
                                                          {"vault_unlock", master_args}}) {
        auto answer = p.call(command, args, "router-1");
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.text, "not from this window") << command;
    }
    // The refused vault_create must not have got as far as writing a file.
    EXPECT_FALSE(fs::exists(vault_json));
    EXPECT_EQ(
        p.text("vault_create", "{}"),
        "refused: invalid args `master` for command `vault_create`: command vault_create missing required key master");

    ASSERT_EQ(p.text("vault_create", master_args), "null");
    // Poisons the slot after the vault is made, so that vault_unlock has a file it can open and
    // its refusal comes from the slot.
    testkit::fail_while_holding(p.state.vault);
    EXPECT_EQ(p.text("vault_state", "{}"), "refused: busy");
    EXPECT_EQ(p.text("vault_lock", "{}"), "refused: busy");
    EXPECT_EQ(p.text("vault_unlock", master_args), "refused: busy");
}

}  // namespace
}  // namespace pellora::commands
