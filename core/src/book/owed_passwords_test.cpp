#include "book/owed_passwords.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "book/book_file.hpp"
#include "book/journal.hpp"
#include "testkit/book_stores.hpp"
#include "testkit/lock_calls.hpp"
#include "cred/credentials.hpp"
#include "testkit/testkit.hpp"

namespace pellora::book {
namespace {

namespace fs = std::filesystem;

Entry entry(std::string id, Store store) { return Entry{std::move(id), "n " + id, "10.0.0.1", "u", store, ""}; }

class OwedPasswords : public ::testing::Test, protected BookStores {
protected:
    // A record as a process that let go of it (ended, or refused) leaves it.
    fs::path left(const std::vector<OwedPassword>& items) {
        auto record = OwedRecord::make(book_path);
        EXPECT_TRUE(record) << record.error();
        EXPECT_TRUE(record->owe(items));
        return record->path();
    }
    void keep(const std::string& id) {
        ASSERT_FALSE(cred::credential_write(credentials, std::get<cred::CredentialRecord>(cred::credential_entry(id)),
                                            "pw " + id));
    }
    bool kept(const std::string& id) { return cred::read_entry_password(credentials, id).password.has_value(); }
    // The entry moved into the vault with `password` there, its tag as the apply owes it.
    OwedPassword moved_with(const std::string& id, const std::string& password) {
        EXPECT_TRUE(vault.put(id, cred::Secret(password)));
        return OwedPassword{id, *vault.tag(id, cred::Secret(password))};
    }
};

// What a record no process holds owes is judged on the book read again: an id no entry names loses its item; a
// move's former copy goes when the book keeps the entry in the vault and vault.json holds the password of its tag.
// Nothing else goes: an id the book names, a move whose vault password changed since, that the book keeps in the
// credential store or does not name, an id no record names.
TEST_F(OwedPasswords, OnlyWhatTheBookNoLongerNamesAndTheFormerCopiesOfMovesGo) {
    write_book({entry("b1", Store::credman), entry("m1", Store::vault), entry("m2", Store::vault),
                entry("m3", Store::credman), entry("f9", Store::credman)});
    for (const char* id : {"b1", "f1", "f2", "f9", "m1", "m2", "m3", "m4", "x1"}) keep(id);
    const OwedPassword m1 = moved_with("m1", "put by the apply");
    const OwedPassword m2 = moved_with("m2", "put by the apply");
    ASSERT_TRUE(vault.put("m2", cred::Secret("changed since")));
    const OwedPassword m3 = moved_with("m3", "put by the apply");
    const OwedPassword m4 = moved_with("m4", "put by the apply");  // this book does not name it
    left({{"f1", {}}, {"f2", {}}, {"f9", {}}, {"b1", ""}});
    left({m1, m2, m3, m4});

    make_all_owed(keepers, book_path);
    EXPECT_FALSE(kept("f1"));
    EXPECT_FALSE(kept("f2"));
    EXPECT_TRUE(kept("f9"));
    EXPECT_TRUE(kept("b1"));
    EXPECT_FALSE(kept("m1"));
    EXPECT_TRUE(kept("m2"));
    EXPECT_TRUE(kept("m3"));
    EXPECT_TRUE(kept("m4"));
    EXPECT_TRUE(kept("x1"));
    EXPECT_TRUE(records().empty());
}

// A journal line that no process holds is settled on the book read again, each entry wholly one way: named as the
// change wrote it (or changed since), its item keeps what was written and the former copy goes; named as it was, the
// former copy goes back into the item (none kept: the id had no item, which goes again); named by no entry, item and
// copy go. A former copy the change never got to make leaves the item it never wrote over. Nothing of the journal
// stays, and an id no line names is not touched.
TEST_F(OwedPasswords, AJournalLineIsSettledForwardOrBackAsTheBookNamesItsEntry) {
    struct Row {
        const char* what;
        const char* named;     // "now", "was", "changed" or "" (no entry)
        bool had_item;         // whether the item held a password before the change
        bool former_made;      // whether the change kept its former copy beside it
        bool written;          // whether the change wrote the item over
        const char* expected;  // the item's password after the settling ("": none)
    };
    const Row rows[] = {
        {"the book names the new version", "now", true, true, true, "new"},
        {"the book names it as it was", "was", true, true, true, "old"},
        {"as it was, stopped before the item was written", "was", true, true, false, "old"},
        {"as it was, stopped before the former copy was kept", "was", true, false, false, "old"},
        {"as it was, no item before", "was", false, false, true, ""},
        {"the new version, no item before", "now", false, false, true, "new"},
        {"changed since the commit", "changed", true, true, true, "new"},
        {"no entry of the id since", "", true, true, true, ""},
    };
    std::vector<Entry> book;
    std::vector<OwedPassword> lines;
    std::optional<OwedRecord> record;
    {
        auto made = OwedRecord::make(book_path);
        ASSERT_TRUE(made) << made.error();
        record.emplace(std::move(*made));
    }
    const std::string token = record->token();
    auto item = [&](const std::string& id) { return std::get<cred::CredentialRecord>(cred::credential_entry(id)); };
    auto former = [&](const std::string& id) {
        return std::get<cred::CredentialRecord>(cred::former_credential_entry(id, token));
    };
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        const std::string id = "r" + std::to_string(k);
        const Entry was{id, "old " + id, "10.0.0.1", "u", Store::credman, ""};
        const Entry now{id, "new " + id, "10.0.0.1", "u", Store::credman, ""};
        const Entry changed{id, "renamed " + id, "10.0.0.1", "u", Store::credman, ""};
        if (std::string_view(row.named) == "now") book.push_back(now);
        if (std::string_view(row.named) == "was") book.push_back(was);
        if (std::string_view(row.named) == "changed") book.push_back(changed);
        lines.push_back({.id = id,
                         .was = version_of(&was),
                         .now = version_of(&now),
                         .former = row.had_item ? token : std::string()});
        if (row.had_item) { ASSERT_FALSE(cred::credential_write(credentials, item(id), "old")); }
        if (row.former_made) { ASSERT_FALSE(cred::credential_write(credentials, former(id), "old")); }
        if (row.written) { ASSERT_FALSE(cred::credential_write(credentials, item(id), "new")); }
    }
    keep("untouched");
    write_book(book);
    ASSERT_TRUE(record->owe(lines));
    record.reset();  // let go, as by a process that is gone

    make_all_owed(keepers, book_path);
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        SCOPED_TRACE(rows[k].what);
        const std::string id = "r" + std::to_string(k);
        auto now = cred::read_entry_password(credentials, id);
        ASSERT_FALSE(now.error);
        EXPECT_EQ(now.password ? now.password->text() : std::string(), rows[k].expected);
        EXPECT_TRUE(std::holds_alternative<cred::StoreFailure>(cred::credential_read(credentials, former(id))))
            << "the former copy stays";
    }
    EXPECT_TRUE(kept("untouched"));
    EXPECT_TRUE(records().empty());
}

// A record is alive exactly while a process holds its lock, whatever its name says: one this process holds, or a
// child process that runs (its pid in the name or not), is never taken; once the child is killed it is. Its name
// is never made twice.
TEST_F(OwedPasswords, ARecordIsTakenOnlyOnceItsLockIsFree) {
    write_book({});
    keep("mine");
    keep("child");
    auto held = OwedRecord::make(book_path);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->owe({{"mine", {}}}));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto record = OwedRecord::make(book_path);
        if (!record || !record->owe({{"child", {}}})) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    make_all_owed(keepers, book_path);
    EXPECT_TRUE(kept("mine"));
    EXPECT_TRUE(kept("child"));
    EXPECT_EQ(records().size(), 2u);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    make_all_owed(keepers, book_path);
    EXPECT_TRUE(kept("mine"));
    EXPECT_FALSE(kept("child"));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0], held->path());

    ASSERT_TRUE(make_owed(keepers, *held));
    EXPECT_FALSE(kept("mine"));
    EXPECT_TRUE(records().empty());
}

// Nothing is removed on the word of a file that is not a record of this folder: another folder's, one whose first
// line is damaged, a line cut short by a kill, anything but a file at such a name, the pid-named records of older
// versions (their owner may run in another pid namespace). The files that are no record go; a folder stays.
TEST_F(OwedPasswords, NothingIsRemovedOnTheWordOfAFileThatIsNotARecordOfThisFolder) {
    write_book({});
    const std::string id = "f0000000000000001";
    const std::string here = folder_identity(book_path);
    struct Row {
        const char* what;
        std::function<fs::path()> leave;
        bool file_stays;
    };
    const Row rows[] = {
        {"another folder's record",
         [&] {
             testkit::write_file(dir / "addressbook.owed.7.a", "{\"folder\":\"1:2\"}\n{\"id\":\"" + id + "\"}\n");
             return dir / "addressbook.owed.7.a";
         },
         false},
        {"a damaged first line",
         [&] {
             testkit::write_file(dir / "addressbook.owed.7.b",
                                 "{\"fold#r\":\"" + here + "\"}\n{\"id\":\"" + id + "\"}\n");
             return dir / "addressbook.owed.7.b";
         },
         false},
        {"a line cut short",
         [&] {
             testkit::write_file(dir / "addressbook.owed.7.c",
                                 "{\"folder\":\"" + here + "\"}\n{\"id\":\"" + id + "\"}");
             return dir / "addressbook.owed.7.c";
         },
         false},
        {"a link to a record elsewhere",
         [&] {
             testkit::write_file(dir / "elsewhere", "{\"folder\":\"" + here + "\"}\n{\"id\":\"" + id + "\"}\n");
             fs::create_symlink(dir / "elsewhere", dir / "addressbook.owed.7.d");
             return dir / "addressbook.owed.7.d";
         },
         false},
        {"a folder",
         [&] {
             fs::create_directory(dir / "addressbook.owed.7.e");
             return dir / "addressbook.owed.7.e";
         },
         true},
        {"an older version's import record",
         [&] {
             testkit::write_file(dir / "addressbook.import2",
                                 "{\"folder\":\"" + here + "\",\"fresh\":[\"" + id + "\"],\"moved\":[]}");
             return dir / "addressbook.import2";
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        keep(id);
        const fs::path at = row.leave();
        make_all_owed(keepers, book_path);
        EXPECT_TRUE(kept(id));
        EXPECT_EQ(fs::exists(fs::symlink_status(at)), row.file_stays);
        fs::remove(at);
    }
}

// The record older versions kept under the book's lock is taken over: its removals are made as any record's, but
// for an id the book names again.
TEST_F(OwedPasswords, TheOlderSharedRecordIsTakenOver) {
    write_book({entry("again", Store::credman)});
    keep("gone");
    keep("again");
    testkit::write_file(dir / "addressbook.owed",
                        "{\"folder\":\"" + folder_identity(book_path) +
                            "\",\"owed\":[{\"id\":\"gone\",\"store\":\"credman\"},{\"id\":\"again\",\"store\":"
                            "\"credman\"}]}");
    make_all_owed(keepers, book_path);
    EXPECT_FALSE(kept("gone"));
    EXPECT_TRUE(kept("again"));
    EXPECT_TRUE(records().empty());
}

// A store that cannot answer keeps the record for the next time: the credential store refusing (a locked keyring
// whose prompt was dismissed); a locked vault keeps a record with a move it must judge. Then everything goes.
TEST_F(OwedPasswords, AStoreThatCannotAnswerKeepsTheRecordForTheNextTime) {
    write_book({entry("m1", Store::vault)});
    keep("f1");
    keep("m1");
    left({{"f1", {}}});
    left({moved_with("m1", "pw")});

    credentials.fail_with(cred::no_access_failure("the keyring that holds it stayed locked"));
    make_all_owed(keepers, book_path);
    credentials.fail_with(std::nullopt);
    EXPECT_TRUE(kept("f1"));
    EXPECT_EQ(records().size(), 2u);

    auto unlocked = std::move(***slot.lock());
    (*slot.lock())->reset();
    make_all_owed(keepers, book_path);
    EXPECT_FALSE(kept("f1"));
    EXPECT_TRUE(kept("m1"));
    EXPECT_EQ(records().size(), 1u);

    **slot.lock() = std::move(unlocked);
    make_all_owed(keepers, book_path);
    EXPECT_FALSE(kept("m1"));
    EXPECT_TRUE(records().empty());
}

// A record's own put ({"id":X,"put":true}, a change stopped or refused after it wrote X's item) is judged on the book
// read again: the item goes where the book does not keep X in the credential store, but beside the vault only while
// vault.json holds a password for X (never the entry's last one: with none, the item stays and the record goes);
// a locked vault keeps the record until it can say.
TEST_F(OwedPasswords, AnOwnPutGoesWhereTheBookDoesNotKeepItThereNeverAsTheLastCopy) {
    write_book(
        {entry("c1", Store::credman), entry("n1", Store::none), entry("v1", Store::vault), entry("v2", Store::vault)});
    for (const char* id : {"c1", "n1", "v1", "v2", "x1"}) keep(id);
    ASSERT_TRUE(vault.put("v1", cred::Secret("the vault's")));
    const auto put = [](const char* id) { return OwedPassword{.id = id, .put = true}; };
    left({put("c1"), put("n1"), put("x1")});
    left({put("v1"), put("v2")});

    auto unlocked = std::move(***slot.lock());
    (*slot.lock())->reset();
    make_all_owed(keepers, book_path);
    EXPECT_TRUE(kept("c1"));
    EXPECT_FALSE(kept("n1"));
    EXPECT_FALSE(kept("x1"));
    EXPECT_TRUE(kept("v1"));
    EXPECT_TRUE(kept("v2"));
    EXPECT_EQ(records().size(), 1u) << "a locked vault cannot say whether the item is the last copy";

    **slot.lock() = std::move(unlocked);
    make_all_owed(keepers, book_path);
    EXPECT_FALSE(kept("v1"));
    EXPECT_TRUE(kept("v2")) << "vault.json holds no password for it: the item may be its last";
    EXPECT_TRUE(kept("c1"));
    EXPECT_TRUE(records().empty());
}

// A copy in the credential store of an entry the book keeps in the vault goes through a record of its own, only when
// it is the very password vault.json holds; a store that refuses the removal leaves the record, and the next open
// removes the copy as the book and vault.json then say.
TEST_F(OwedPasswords, AStrayCopyGoesThroughARecordOnlyWhenVaultJsonHoldsTheSamePassword) {
    write_book({entry("s1", Store::vault), entry("s2", Store::vault), entry("s3", Store::vault)});
    for (const char* id : {"s1", "s2", "s3"}) keep(id);
    ASSERT_TRUE(vault.put("s1", cred::Secret("pw s1")));
    ASSERT_TRUE(vault.put("s2", cred::Secret("another password")));
    ASSERT_TRUE(remove_stray_credential_copies(keepers, book_path, {"s1", "s2", "s3"}));
    EXPECT_FALSE(kept("s1"));
    EXPECT_TRUE(kept("s2"));
    EXPECT_TRUE(kept("s3"));
    EXPECT_TRUE(records().empty());

    // The same password now; the store refuses the removal (its read was the first call, the removal the second).
    ASSERT_TRUE(vault.put("s2", cred::Secret("pw s2")));
    credentials.turn_locked_at(2);
    EXPECT_FALSE(remove_stray_credential_copies(keepers, book_path, {"s2"}));
    ASSERT_FALSE(credentials.unlock());
    EXPECT_TRUE(kept("s2"));
    ASSERT_EQ(records().size(), 1u);
    make_all_owed(keepers, book_path);
    EXPECT_FALSE(kept("s2"));
    EXPECT_TRUE(records().empty());
}

// A record is judged on the file that its taker opened and locked, and only while that file is the record at the
// name: one that another sweep made and removed between the open and the lock (a save then putting the id again
// before its book names it), or one moved away and another process's held record put at its name, is not taken.
// Taken, the first would take the save's put with it; the second would lose the held record's name.
TEST_F(OwedPasswords, ARecordNoLongerAtItsNameWhenLockedIsNotTaken) {
    write_book({});
    const std::string here = folder_identity(book_path);
    struct Row {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& held)> meanwhile;
    };
    const Row rows[] = {
        {"made and removed by another sweep, the id put again",
         [&](const fs::path&, const fs::path&) {
             make_all_owed(keepers, book_path);
             ASSERT_FALSE(kept("x1"));
             keep("x1");  // a save's put under the id, before its book names it
         }},
        {"moved away, a held record put at its name",
         [&](const fs::path& at, const fs::path& held) {
             fs::rename(at, dir / "moved away");
             fs::rename(held, at);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        keep("x1");
        keep("y1");
        const fs::path at = left({{"x1", {}}});
        auto held = OwedRecord::make(book_path, {{"y1", {}}});
        ASSERT_TRUE(held) << held.error();

        // The other process's step comes just before the taker asks for the record's lock, once it has opened it.
        testkit::LockCalls calls(at.string());
        calls.before_take(1, [&] { row.meanwhile(at, held->path()); });
        std::optional<OwedRecord> taken = OwedRecord::take(book_path, at, here);
        EXPECT_FALSE(taken.has_value());
        if (taken) (void)make_owed(keepers, *taken);  // what a sweep does with a record it takes
        EXPECT_TRUE(kept("x1"));
        EXPECT_TRUE(kept("y1"));
        EXPECT_EQ(records().size(), 1u);  // the held record, at its name
        for (const fs::path& record : records()) fs::remove(record);
        fs::remove(dir / "moved away");
    }
}

// Another user's file at a record's name (one who may write into the data folder) is neither obeyed nor removed,
// nor counted as a record that names the id: a record as this user's launcher writes it, a named pipe. This user's
// record beside them is made and goes.
TEST_F(OwedPasswords, AnotherUsersRecordIsNeitherObeyedNorRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    constexpr uid_t plain_user = 65534;
    write_book({});
    keep("theirs");
    keep("mine");
    const fs::path theirs = left({{"theirs", {}}});
    const fs::path pipe = dir / "addressbook.owed.7.p";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const fs::path& file : {theirs, pipe}) ASSERT_EQ(::lchown(file.c_str(), plain_user, plain_user), 0);
    const fs::path mine = left({{"mine", {}}});

    EXPECT_FALSE(left_record_names(book_path, "theirs"));
    EXPECT_TRUE(left_record_names(book_path, "mine"));
    {
        // A record its process still holds is not left: that change is under way.
        auto held = OwedRecord::make(book_path, {{"held", {}}});
        ASSERT_TRUE(held) << held.error();
        EXPECT_FALSE(left_record_names(book_path, "held"));
        held->done();
    }

    make_all_owed(keepers, book_path);
    EXPECT_TRUE(kept("theirs"));
    EXPECT_FALSE(kept("mine"));
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(fs::is_fifo(pipe));
    struct stat seen {};
    ASSERT_EQ(::stat(theirs.c_str(), &seen), 0);
    EXPECT_EQ(seen.st_uid, plain_user);
}

// A record that owes nothing is no file once let go; one that owes is, line by line as written.
TEST_F(OwedPasswords, ARecordOwingNothingGoesAndOneOwingStaysWhole) {
    fs::path path;
    {
        auto record = OwedRecord::make(book_path);
        ASSERT_TRUE(record) << record.error();
        path = record->path();
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    path = left({{"a\"1", {}}, {"m1", "ab"}});
    EXPECT_EQ(testkit::read_file(path), "{\"folder\":\"" + folder_identity(book_path) +
                                            "\"}\n{\"id\":\"a\\\"1\"}\n{\"id\":\"m1\",\"tag\":\"ab\"}\n");
}

}  // namespace
}  // namespace pellora::book
