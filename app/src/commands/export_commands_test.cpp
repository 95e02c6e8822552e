/*
 * Runs book_export inside one or two Process objects over a temporary data folder and checks both
 * the answer and what is left on disk. A test plants addressbook.json first, builds the Process,
 * which reads the book at its start, and fills the stores if it needs passwords. A successful
 * export answers with a JSON string holding the path; the test opens that file with the same
 * passphrase and compares entries and passwords. A refused one is compared by its sentence, and
 * where no file may appear the exports folder must be empty.
 */
#include "commands/export_commands.hpp"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>

#include "testkit/store_commands_fixture.hpp"
#include "cred/credentials.hpp"
#include "commands/helpers.hpp"
#include "transfer/export_file.hpp"
#include "transfer/export_name.hpp"
#include "json/reader.hpp"
#include "vault/vault.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

// At 21 characters this is above the least of 12, so a test using it gets past the length check
// and sees the refusal it is after.
constexpr const char* passphrase = "correct horse battery";

// Name, user and group are fixed, and the expected JSON of the first test spells them out, so a
// change here must be made there too.
book::Entry entry(std::string id, std::string address, book::Store store) {
    return book::Entry{std::move(id), "n", std::move(address), "admin", store, ""};
}

// The passphrase is pasted in unescaped, so it must hold no quote or backslash. For example,
// ("short", true) gives {"passphrase":"short","withPasswords":true}.
std::string export_args(const std::string& pass, bool with_passwords) {
    return R"({"passphrase":")" + pass + R"(","withPasswords":)" + (with_passwords ? "true" : "false") + "}";
}

class ExportCommand : public ::testing::Test {
protected:
    testkit::TempDir dir;

    // Call it before the Process is built: a book that could not be read at start makes the export
    // refuse.
    void plant(const std::vector<book::Entry>& entries) {
        testkit::write_file(dir / "addressbook.json", book::book_text(entries, {}));
    }
    // The write gives a value that is false on success, hence ASSERT_FALSE. A failed ASSERT leaves
    // only this helper, and the test goes on.
    static void keep_credential(Process& p, const std::string& id, const std::string& password) {
        ASSERT_FALSE(p.credentials->write(cred::CredentialRecord{id, id + ".Kelvra Pellora", "", ""},
                                          cred::utf16le_bytes(password)));
    }
    static void unlock(Process& p) { p.vault.unlock(); }
    // Unlock the vault first. The password has to reach vault.json, because an export with
    // passwords reads the vault again from that file.
    static void keep_in_vault(Process& p, const std::string& id, const std::string& password) {
        p.vault.keep(id, password);
    }
    // The path an export answered, from its JSON string.
    static fs::path answered_path(const Answer& answer) {
        auto value = json::parse(answer.text);
        // EXPECT rather than ASSERT, since ASSERT needs a void function. An answer that does not
        // parse gives an empty path, and the caller's own checks then fail.
        EXPECT_TRUE(value && value->is_string()) << answer.text;
        return value ? fs::path(value->text) : fs::path();
    }
    std::vector<fs::path> exports() {
        std::vector<fs::path> files;
        // The folder may not exist before the first export, and directory_iterator would throw on
        // it; a missing folder counts as no exports.
        if (fs::exists(dir / "exports"))
            for (const auto& file : fs::directory_iterator(dir / "exports")) files.push_back(file.path());
        return files;
    }
};

TEST_F(ExportCommand, TheBookAndItsPasswordsSealedIntoTheExportsFolder) {
    // Four cases in one book: a password in each store, an entry kept nowhere, and "gone", whose
    // entry names the credential store though nothing is kept there.
    plant({entry("c", "10.0.0.1", book::Store::credman), entry("v", "10.0.0.2", book::Store::vault),
           entry("n", "10.0.0.3", book::Store::none), entry("gone", "10.0.0.4", book::Store::credman)});
    Process p(dir.path());
    keep_credential(p, "c", "from the keyring");
    keep_credential(p, "n", "never read");  // kept nowhere as far as its entry says
    unlock(p);
    keep_in_vault(p, "v", "from the vault");

    const auto answer = p.call("book_export", export_args(passphrase, true));
    ASSERT_TRUE(answer.ok) << answer.text;
    const fs::path path = answered_path(answer);
    EXPECT_EQ(path.parent_path(), dir.path() / "exports");
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(addressbook-\d{8}-\d{6}\.pelbook)"))) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto opened = transfer::open_export(testkit::read_file(path), passphrase);
    ASSERT_TRUE(opened) << opened.error();
    // Comparing the whole text also pins the order of the entries. "gone" and "n" are exported as
    // entries but have no key under passwords: a password not found is left out and does not
    // refuse the export.
    EXPECT_EQ(transfer::payload_text(*opened),
              R"({"entries":[{"id":"c","name":"n","address":"10.0.0.1","user":"admin","store":"credman","group":""},)"
              R"({"id":"v","name":"n","address":"10.0.0.2","user":"admin","store":"vault","group":""},)"
              R"({"id":"n","name":"n","address":"10.0.0.3","user":"admin","store":"none","group":""},)"
              R"({"id":"gone","name":"n","address":"10.0.0.4","user":"admin","store":"credman","group":""}],)"
              R"("passwords":{"c":"from the keyring","v":"from the vault"}})");
}

// Two exports within one second write the same name: the later replaces the earlier whole. Files of every name
// the next half-minute can give stand in for the earlier export, so whichever second the export lands in, its
// name is taken already.
TEST_F(ExportCommand, AnEarlierExportOfTheSameNameIsReplacedWhole) {
    plant({entry("n", "10.0.0.3", book::Store::none)});
    Process p(dir.path());
    const std::uint64_t now = now_unix_secs();
    fs::create_directories(dir / "exports");
    for (std::uint64_t later = 0; later < 30; ++later) {
        const fs::path earlier = dir / "exports" / transfer::export_file_name(now + later);
        testkit::write_file(earlier, "an earlier export");
        // A mode wider than 0600, so the check below shows that the replacement does not take over
        // the earlier file's permissions.
        fs::permissions(earlier, fs::perms(0644));
    }

    const auto answer = p.call("book_export", export_args(passphrase, false));
    ASSERT_TRUE(answer.ok) << answer.text;
    const fs::path path = answered_path(answer);
    auto opened = transfer::open_export(testkit::read_file(path), passphrase);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->entries.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(exports().size(), 30u);  // nothing beside them, no temporary file left
}

TEST_F(ExportCommand, WithoutPasswordsNoStoreIsRead) {
    plant({entry("v", "10.0.0.2", book::Store::vault)});
    Process p(dir.path());  // the vault locked
    // With false the gathering is skipped altogether, so an entry kept in the locked vault is
    // exported without its password instead of refusing.
    const auto answer = p.call("book_export", export_args(passphrase, false));
    ASSERT_TRUE(answer.ok) << answer.text;
    auto opened = transfer::open_export(testkit::read_file(answered_path(answer)), passphrase);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->entries.size(), 1u);
    EXPECT_TRUE(opened->passwords.empty());
}

TEST_F(ExportCommand, RefusalsInTheirOrderAndNoFileForAny) {
    plant({entry("v", "10.0.0.2", book::Store::vault)});
    Process p(dir.path());
    // The passwords are gathered before the passphrase is judged: the locked vault is said first.
    EXPECT_EQ(p.text("book_export", export_args("short", true)), "refused: Unlock the vault first.");
    // Eleven characters, one below the least. Passwords are not asked for, so the locked vault
    // cannot refuse first.
    EXPECT_EQ(p.text("book_export", export_args("12345678901", false)),
              "refused: The passphrase is too short; the least is 12");
    // The vault is still locked and passwords are asked for, so this answer shows that the window
    // is judged before any gathering; otherwise the vault's sentence would come.
    EXPECT_EQ(p.call("book_export", export_args(passphrase, true), "router-1").text, "not from this window");
    EXPECT_TRUE(exports().empty());

    testkit::fail_while_holding(p.state.book);
    EXPECT_EQ(p.text("book_export", export_args(passphrase, false)), "refused: busy");
}

TEST_F(ExportCommand, ABookUnreadSinceStartAndAnExportsFolderThatCannotBeMade) {
    testkit::write_file(dir / "addressbook.json", "{");
    {
        Process p(dir.path());
        EXPECT_EQ(p.text("book_export", export_args(passphrase, false)),
                  "refused: the address book could not be read at start - see About");
    }
    // A readable empty book, so that the second Process gets as far as the write and the refusal
    // comes from there.
    plant({});
    testkit::write_file(dir / "exports", "a file where the folder goes");
    Process p(dir.path());
    const auto answer = p.call("book_export", export_args(passphrase, false));
    ASSERT_FALSE(answer.ok);
    // rfind from position 0 tests the prefix only; the system's reason after the colon is left
    // open.
    EXPECT_EQ(answer.text.rfind("cannot create " + (dir / "exports").string() + ": ", 0), 0u) << answer.text;
}

// Two processes share the data folder: the second unlocks the vault, then the first keeps five passwords there.
// The second's export with passwords carries all five, as vault.json holds them, not its own map of before.
TEST_F(ExportCommand, PasswordsAnotherProcessKeptInTheVaultSinceTheUnlockAreCarried) {
    plant({});
    const std::string master = R"({"master":"the master password"})";
    Process first(dir.path());
    // The order matters: the second process unlocks before the first saves anything, so the map it
    // took at unlocking holds none of the five passwords.
    Process second(dir.path());
    ASSERT_EQ(first.text("vault_create", master), "null");
    ASSERT_EQ(second.text("vault_unlock", master), "null");
    std::map<std::string, std::string> kept;
    for (int i = 0; i < 5; ++i) {
        const std::string password = "password " + std::to_string(i);
        // An empty id asks for a new entry, whose id is taken from the answer. With i = 2 the
        // address ends in 3 and the password is "password 2".
        const auto saved =
            first.call("book_save",
                       R"({"req":{"entry":{"id":"","name":"n","address":"10.0.0.)" + std::to_string(i + 1) +
                           R"(","user":"admin","store":"vault","group":""},"password":")" + password + R"("}})");
        ASSERT_TRUE(saved.ok) << saved.text;
        auto value = json::parse(saved.text);
        ASSERT_TRUE(value && value->find("id")) << saved.text;
        kept[value->find("id")->text] = password;
    }

    const auto answer = second.call("book_export", export_args(passphrase, true));
    ASSERT_TRUE(answer.ok) << answer.text;
    auto opened = transfer::open_export(testkit::read_file(answered_path(answer)), passphrase);
    ASSERT_TRUE(opened) << opened.error();
    std::map<std::string, std::string> carried;
    for (const auto& [id, password] : opened->passwords) carried[id] = password.text();
    // Comparing id to password catches a missing, extra or swapped one.
    EXPECT_EQ(carried, kept);
    EXPECT_EQ(opened->entries.size(), 5u);
}

// When vault.json cannot be read again as the vault this process unlocked, an export with passwords is refused
// with the reason, and no file is written: never an export with fewer passwords than the file holds. One
// without passwords never reads the vault.
TEST_F(ExportCommand, AVaultFileThatCannotBeReadAgainRefusesTheExportWithPasswords) {
    plant({entry("c", "10.0.0.1", book::Store::credman), entry("v", "10.0.0.2", book::Store::vault)});
    Process p(dir.path());
    unlock(p);
    keep_in_vault(p, "v", "from the vault");
    const fs::path vault_json = dir / "vault.json";
    const std::string sealed = testkit::read_file(vault_json);
    std::string altered = sealed;
    // The searched text is 15 characters long, so this is the position of the ciphertext's first
    // character.
    const auto digit = altered.find("\"ciphertext\": \"") + 15;
    // A 0 becomes 1 and anything else becomes 0, so the character is sure to change while the
    // length and the JSON stay valid.
    altered[digit] = altered[digit] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string sentence;
    };
    // The lambdas hold vault_json and altered by reference and run only in the loop below, while
    // both still live. The pipe has no writer, so a plain blocking open for reading would hang
    // there.
    const std::vector<Case> cases = {
        {"an altered file", [&] { testkit::write_file(vault_json, altered); },
         "The master password is wrong, or the vault file has been altered."},
        {"another vault", [&] { vault::unlocked_for_tests(vault_json); }, "Unlock the vault first."},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(vault_json.c_str(), 0600), 0); },
         "cannot read " + vault_json.string() + ": Invalid argument (os error 22)"},
        {"a sparse file of 2 GiB",
         [&] {
             // resize_file needs an existing file, and the loop has just removed it.
             testkit::write_file(vault_json, "");
             // The 64-bit operand is needed: 2 << 30 is 2147483648, one more than a 32-bit int can
             // hold.
             fs::resize_file(vault_json, std::uint64_t{2} << 30);
         },
         "cannot read " + vault_json.string() + ": File too large (os error 27)"},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left, since mkfifo fails on a name already taken.
        fs::remove(vault_json);
        c.plant();
        EXPECT_EQ(p.text("book_export", export_args(passphrase, true)), "refused: " + c.sentence) << c.what;
        EXPECT_TRUE(exports().empty()) << c.what;
        const auto without = p.call("book_export", export_args(passphrase, false));
        EXPECT_TRUE(without.ok) << c.what << ": " << without.text;
        // The export without passwords has just succeeded and left a file, which would break the
        // next case's check for an empty folder.
        fs::remove_all(dir / "exports");
    }
}

}  // namespace
}  // namespace pellora::commands
