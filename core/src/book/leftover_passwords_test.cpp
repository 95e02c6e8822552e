#include "book/leftover_passwords.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "book/book_file.hpp"
#include "cred/credentials.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/testkit.hpp"
#include "vault/vault_slot.hpp"

namespace pellora::book {
namespace {

namespace fs = std::filesystem;

Entry entry(std::string id, Store store) { return Entry{std::move(id), "n " + id, "10.0.0.1", "u", store, ""}; }

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class LeftoverPasswords : public ::testing::Test {
protected:
    LeftoverPasswords() { book.path = dir / "addressbook.json"; }

    // An import's file beside the book, as the process `pid` left it.
    fs::path left_by(pid_t pid, const std::string& text) {
        const fs::path file = dir / ("addressbook.import" + std::to_string(pid));
        testkit::write_file(file, text);
        return file;
    }
    void keep(const std::string& id) {
        ASSERT_FALSE(cred::credential_write(credentials, std::get<cred::CredentialRecord>(cred::credential_entry(id)),
                                            "pw " + id));
    }
    bool kept(const std::string& id) { return cred::read_entry_password(credentials, id).password.has_value(); }

    testkit::TempDir dir;
    cred::FakeStore credentials;
    vault::VaultSlot slot;  // never unlocked: the vault is not this rule's
    vault::SlotPasswords vault{slot};
    Keepers keepers{credentials, vault};
    Book book;
};

// A killed import's file: the credential store's password of each credential-store entry it names that the book
// does not is removed, then the file; an id the book names now, an entry kept elsewhere and other items stay.
TEST_F(LeftoverPasswords, ThoseOfIdsTheBookNoLongerNamesGoWithTheFile) {
    book.entries = {entry("b0000000000000001", Store::credman), entry("b0000000000000002", Store::vault)};
    for (const char* id : {"b0000000000000001", "f0000000000000001", "f0000000000000002", "f0000000000000003",
                           "b0000000000000002", "a0000000000000009"})
        keep(id);
    const fs::path file =
        left_by(ended_process(),
                book_text({entry("b0000000000000001", Store::credman), entry("f0000000000000001", Store::credman),
                           entry("f0000000000000002", Store::credman), entry("f0000000000000003", Store::vault),
                           entry("b0000000000000002", Store::credman)},
                          {}));

    remove_leftover_passwords(keepers, book);
    EXPECT_FALSE(kept("f0000000000000001"));
    EXPECT_FALSE(kept("f0000000000000002"));
    EXPECT_TRUE(kept("b0000000000000001"));  // the book names it
    EXPECT_TRUE(kept("b0000000000000002"));  // the book names it, whatever its store there
    EXPECT_TRUE(kept("f0000000000000003"));  // the import would have kept it in the vault
    EXPECT_TRUE(kept("a0000000000000009"));  // named by no file
    EXPECT_FALSE(fs::exists(file));
}

// What the file's word cannot be taken on: a file of a process still running (none can be, under the book's
// lock, but its process id says so), a file damaged before its last part, anything but a file at the name.
TEST_F(LeftoverPasswords, NothingIsRemovedOnTheWordOfAFileThatIsNotADeadImportsWhole) {
    const std::string ids[] = {"f0000000000000001", "f0000000000000002"};
    const std::string text = book_text({entry(ids[0], Store::credman), entry(ids[1], Store::credman)}, {});
    std::string damaged = text;
    damaged[text.find(ids[0]) - 3] = '#';
    struct Row {
        const char* what;
        std::function<fs::path()> leave;
        bool file_stays;
    };
    const Row rows[] = {
        {"a running process's file", [&] { return left_by(1, text); }, true},
        {"a damaged file", [&] { return left_by(ended_process(), damaged); }, false},
        {"a link to a file elsewhere",
         [&] {
             testkit::write_file(dir / "elsewhere.json", text);
             const fs::path link = dir / ("addressbook.import" + std::to_string(ended_process()));
             fs::create_symlink(dir / "elsewhere.json", link);
             return link;
         },
         false},
        {"a folder",
         [&] {
             const fs::path folder = dir / ("addressbook.import" + std::to_string(ended_process()));
             fs::create_directory(folder);
             return folder;
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::string& id : ids) keep(id);
        const fs::path left = row.leave();
        remove_leftover_passwords(keepers, book);
        for (const std::string& id : ids) EXPECT_TRUE(kept(id)) << id;
        EXPECT_EQ(fs::exists(fs::symlink_status(left)), row.file_stays);
        fs::remove(left);
    }
    EXPECT_EQ(testkit::read_file(dir / "elsewhere.json"), text);
}

// A store that refuses (a locked keyring whose prompt was dismissed) is asked once, and the file stays as the
// record for the next time; then everything goes.
TEST_F(LeftoverPasswords, AStoreThatRefusesKeepsTheFileForTheNextTime) {
    const fs::path file =
        left_by(ended_process(),
                book_text({entry("f0000000000000001", Store::credman), entry("f0000000000000002", Store::credman)},
                          {}));
    keep("f0000000000000001");
    keep("f0000000000000002");
    credentials.fail_with(cred::no_access_failure("the keyring that holds it stayed locked"));
    remove_leftover_passwords(keepers, book);
    credentials.fail_with(std::nullopt);
    EXPECT_TRUE(kept("f0000000000000001"));
    EXPECT_TRUE(kept("f0000000000000002"));
    EXPECT_TRUE(fs::exists(file));

    remove_leftover_passwords(keepers, book);
    EXPECT_FALSE(kept("f0000000000000001"));
    EXPECT_FALSE(kept("f0000000000000002"));
    EXPECT_FALSE(fs::exists(file));
}

// A file cut short at any byte names exactly the entries written whole before the cut, in order; a whole one names
// all of them.
TEST(EntriesNamedWhole, AFileCutAnywhereNamesTheEntriesWrittenWholeBeforeTheCut) {
    Book written;
    written.entries = {entry("f0000000000000001", Store::credman), entry("f0000000000000002", Store::vault),
                       Entry{"f0000000000000003", "n \"}\\n", "10.0.0.3", "u", Store::credman, "g"}};
    written.workspaces = {Workspace{"w1", "w", {"f0000000000000001", "f0000000000000003"}}};
    const BookText text = make_book_text(written);
    for (std::size_t cut = 0; cut <= text.text.size(); ++cut) {
        std::size_t whole = 0;
        while (whole < written.entries.size() && text.entry_spans[whole].end <= cut) ++whole;
        const std::vector<Entry> expected(written.entries.begin(), written.entries.begin() + whole);
        EXPECT_EQ(entries_named_whole(std::string_view(text.text).substr(0, cut)), expected) << cut;
    }
}

}  // namespace
}  // namespace pellora::book
