#include "book/leftover_passwords.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "book/book_file.hpp"
#include "cred/credentials.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"
#include "testkit/unlocked_vault.hpp"
#include "vault/vault_slot.hpp"

namespace pellora::book {
namespace {

namespace fs = std::filesystem;

Entry entry(std::string id, Store store) { return Entry{std::move(id), "n " + id, "10.0.0.1", "u", store, ""}; }

class LeftoverPasswords : public ::testing::Test {
protected:
    LeftoverPasswords() {
        book.path = dir / "addressbook.json";
        **slot.lock() = vault::unlocked_for_tests(dir / "vault.json");
    }

    // A record beside the book, as the process `pid` left it, of the given kind ("import" or "placed").
    fs::path left_by(pid_t pid, const std::string& text, const std::string& kind = "import") {
        const fs::path file = dir / ("addressbook." + kind + std::to_string(pid));
        testkit::write_file(file, text);
        return file;
    }
    std::string record_of_this_folder(std::vector<std::string> fresh, std::vector<RecordedMove> moved = {}) {
        return record_text(RecordedApply{folder_identity(book.path), std::move(fresh), std::move(moved)});
    }
    void keep(const std::string& id) {
        ASSERT_FALSE(cred::credential_write(credentials, std::get<cred::CredentialRecord>(cred::credential_entry(id)),
                                            "pw " + id));
    }
    bool kept(const std::string& id) { return cred::read_entry_password(credentials, id).password.has_value(); }
    // The entry moved into the vault with `password` there, its tag as the apply recorded it.
    RecordedMove moved_with(const std::string& id, const std::string& password) {
        EXPECT_TRUE(vault.put(id, cred::Secret(password)));
        return RecordedMove{id, *vault.tag(id, cred::Secret(password))};
    }

    testkit::TempDir dir;
    cred::FakeStore credentials;
    vault::VaultSlot slot;
    vault::SlotPasswords vault{slot};
    Keepers keepers{credentials, vault};
    Book book;
};

// Before its book went in place, a killed apply's fresh ids that the book does not name lose their item; once it
// went in place, its fresh ids are the book's and stay, and a moved entry's credential-store copy goes when the
// book names the entry in the vault and vault.json holds the password the apply put there. Nothing else goes:
// not an id the record does not name, not one the book names.
TEST_F(LeftoverPasswords, OnlyTheFreshIdsOfAnUnplacedBookAndTheFormerCopiesOfAPlacedOneGo) {
    book.entries = {entry("b1", Store::credman), entry("m1", Store::vault), entry("m2", Store::vault),
                    entry("m3", Store::credman), entry("f9", Store::credman)};
    for (const char* id : {"b1", "f1", "f2", "f9", "m1", "m2", "m3", "m4", "p1"}) keep(id);
    RecordedMove m1 = moved_with("m1", "put by the apply");
    RecordedMove m2 = moved_with("m2", "put by the apply");
    ASSERT_TRUE(vault.put("m2", cred::Secret("changed since")));  // another save's password since
    RecordedMove m3 = moved_with("m3", "put by the apply");       // the book names it in the credential store
    RecordedMove m4 = moved_with("m4", "put by the apply");       // the book does not name it
    const fs::path unplaced = left_by(testkit::ended_process(), record_of_this_folder({"f1", "f2", "f9"}, {m1}));
    const fs::path placed =
        left_by(testkit::ended_process(), record_of_this_folder({"p1"}, {m1, m2, m3, m4}), "placed");

    remove_leftover_passwords(keepers, book);
    EXPECT_FALSE(kept("f1"));
    EXPECT_FALSE(kept("f2"));
    EXPECT_TRUE(kept("f9"));  // the book names it
    EXPECT_TRUE(kept("p1"));  // a placed book named it
    EXPECT_FALSE(kept("m1"));
    EXPECT_TRUE(kept("m2"));
    EXPECT_TRUE(kept("m3"));
    EXPECT_TRUE(kept("m4"));
    EXPECT_TRUE(kept("b1"));
    EXPECT_FALSE(fs::exists(unplaced));
    EXPECT_FALSE(fs::exists(placed));
}

// What no record of a dead apply of this folder says is never acted on: a running process's record (none can be,
// under the book's lock, but its process id says so), a damaged one, a whole book as an older version left at
// the name, a record copied from another data folder, anything but a file at the name.
TEST_F(LeftoverPasswords, NothingIsRemovedOnTheWordOfAFileThatIsNotADeadApplysRecordOfThisFolder) {
    const std::vector<std::string> ids = {"f0000000000000001", "f0000000000000002"};
    const std::string record = record_of_this_folder(ids);
    std::string damaged = record;
    damaged[record.find(ids[0]) - 1] = '#';
    struct Row {
        const char* what;
        std::function<fs::path()> leave;
        bool file_stays;
    };
    const Row rows[] = {
        {"a running process's record", [&] { return left_by(1, record); }, true},
        {"a damaged record", [&] { return left_by(testkit::ended_process(), damaged); }, false},
        {"an older version's whole book",
         [&] { return left_by(testkit::ended_process(), book_text({entry(ids[0], Store::credman)}, {})); }, false},
        {"another folder's record",
         [&] {
             return left_by(testkit::ended_process(), record_text(RecordedApply{"1:2", ids, {}}));
         },
         false},
        {"a link to a file elsewhere",
         [&] {
             testkit::write_file(dir / "elsewhere.json", record);
             const fs::path link = dir / ("addressbook.import" + std::to_string(testkit::ended_process()));
             fs::create_symlink(dir / "elsewhere.json", link);
             return link;
         },
         false},
        {"a folder",
         [&] {
             const fs::path folder = dir / ("addressbook.import" + std::to_string(testkit::ended_process()));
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
    EXPECT_EQ(testkit::read_file(dir / "elsewhere.json"), record);
}

// A store that cannot answer keeps the record for the next time: the credential store refusing (a locked keyring
// whose prompt was dismissed) is asked once; a locked vault keeps a placed record whose moved entries it must
// judge. Then everything goes.
TEST_F(LeftoverPasswords, AStoreThatCannotAnswerKeepsTheRecordForTheNextTime) {
    book.entries = {entry("m1", Store::vault)};
    keep("f1");
    keep("m1");
    const fs::path unplaced = left_by(testkit::ended_process(), record_of_this_folder({"f1"}));
    const fs::path placed =
        left_by(testkit::ended_process(), record_of_this_folder({}, {moved_with("m1", "pw")}), "placed");

    credentials.fail_with(cred::no_access_failure("the keyring that holds it stayed locked"));
    remove_leftover_passwords(keepers, book);
    credentials.fail_with(std::nullopt);
    EXPECT_TRUE(kept("f1"));
    EXPECT_TRUE(fs::exists(unplaced));
    EXPECT_TRUE(fs::exists(placed));

    auto unlocked = std::move(***slot.lock());
    (*slot.lock())->reset();
    remove_leftover_passwords(keepers, book);
    EXPECT_FALSE(kept("f1"));
    EXPECT_TRUE(kept("m1"));
    EXPECT_FALSE(fs::exists(unplaced));
    EXPECT_TRUE(fs::exists(placed));

    **slot.lock() = std::move(unlocked);
    remove_leftover_passwords(keepers, book);
    EXPECT_FALSE(kept("m1"));
    EXPECT_FALSE(fs::exists(placed));
}

// The record reads back as written; written, it is removed when the apply ends unless kept, and a record naming
// nothing is no file at all.
TEST_F(LeftoverPasswords, TheRecordIsWrittenWholeAndGoesWithTheApply) {
    const RecordedApply record{folder_identity(book.path), {"f1", "f\"2"}, {RecordedMove{"m1", "ab"}}};
    auto read = record_from_text(record_text(record));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->folder, record.folder);
    EXPECT_EQ(read->fresh, record.fresh);
    ASSERT_EQ(read->moved.size(), 1u);
    EXPECT_EQ(read->moved[0].tag, "ab");

    const fs::path unplaced = dir / ("addressbook.import" + std::to_string(::getpid()));
    const fs::path placed = dir / ("addressbook.placed" + std::to_string(::getpid()));
    {
        auto nothing = ImportRecord::write(book.path, RecordedApply{record.folder, {}, {}});
        ASSERT_TRUE(nothing);
        EXPECT_FALSE(fs::exists(unplaced));
    }
    {
        auto written = ImportRecord::write(book.path, record);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(testkit::read_file(unplaced), record_text(record));
        ASSERT_TRUE(written->placing());
        EXPECT_FALSE(fs::exists(unplaced));
        EXPECT_TRUE(fs::exists(placed));
        written->not_placed();
        EXPECT_TRUE(fs::exists(unplaced));
    }
    EXPECT_FALSE(fs::exists(unplaced));
    {
        auto written = ImportRecord::write(book.path, record);
        ASSERT_TRUE(written);
        written->keep();
    }
    EXPECT_TRUE(fs::exists(unplaced));
}

}  // namespace
}  // namespace pellora::book
