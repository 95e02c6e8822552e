/*
 * Runs the address book commands end to end: JSON arguments go into a Process, and the tests check
 * the answer and then what is left in the book file, the credential store, the vault or the pin
 * file. A book planted in the folder before a Process is made is what that process finds at its
 * start, and two Processes on one folder stand for two programs sharing it. Credentials and the
 * vault are reached through the Process, so passwords are planted after it is made. A failure is
 * read in two forms: text() puts "refused: " before the sentence, while call() gives the bare
 * sentence beside an ok flag.
 */
#include "commands/book_commands.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "testkit/store_commands_fixture.hpp"
#include "cred/credentials.hpp"
#include "pin/pin_file.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

// The arguments are pasted in without escaping, so they must be texts that need none in JSON. The
// user is always "u" and the group is left out, which the reader accepts.
std::string entry_json(const std::string& id, const std::string& address, const std::string& store,
                       const std::string& name = "n") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","address":")" + address + R"(","user":"u","store":")" +
           store + R"("})";
}

// The password is pasted as JSON, not as text: pass null, or a text with its quotes, such as
// R"("pw")". Without the quotes the arguments would not parse.
std::string save_args(const std::string& entry, const std::string& password = "null") {
    return R"({"req":{"entry":)" + entry + R"(,"password":)" + password + "}}";
}

// googletest makes a new fixture object for each test, so no test sees the folder or the book of
// another.
class BookCommands : public ::testing::Test {
protected:
    testkit::TempDir dir;
    fs::path book_path = dir / "addressbook.json";

    void plant(const std::vector<book::Entry>& entries, const std::vector<book::Workspace>& workspaces = {}) {
        testkit::write_file(book_path, book::book_text(entries, workspaces));
    }
    // A missing file reads as "(none)", so a check on the content also tells an absent book from
    // an empty one.
    std::string book_file() { return fs::exists(book_path) ? testkit::read_file(book_path) : "(none)"; }
    // Looks past the commands into the fake store, where a password lies under the entry's id plus
    // a fixed suffix, as UTF-16LE bytes. "(none)" means no such credential and "(bad)" means bytes
    // that do not decode, so a failed check shows which of the two happened.
    std::string credential(cred::FakeStore& store, const std::string& id) {
        auto blob = store.blob(id + ".Kelvra Pellora");
        if (!blob) return "(none)";
        auto text = cred::text_from_utf16le(*blob);
        return text ? text->text() : "(bad)";
    }
};

// No book file exists here: that counts as an empty book, not as an error, and without a settings
// file the default store is credman.
TEST_F(BookCommands, AnEmptyBookIsListedWithTheDefaultStore) {
    Process p(dir.path());
    EXPECT_EQ(p.text("book_list", "{}"), R"({"entries":[],"workspaces":[],"default_store":"credman","error":null})");
}

// Entry b is planted before a, so a sorted answer would fail. The markup in the name must come
// back unchanged, as the answer is data and not page text, while the quote in the group must be
// escaped to keep the JSON whole.
TEST_F(BookCommands, ListsEntriesAndWorkspacesInFileOrderAsText) {
    plant({book::Entry{"b", "<img src=x onerror=alert(1)>", "10.0.0.2", "", book::Store::vault, "g\"1"},
           book::Entry{"a", "A", "10.0.0.1", "u", book::Store::none, ""}},
          {book::Workspace{"w", "W", {"a", "b"}}});
    testkit::write_file(dir / "settings.json", R"({"default_store":"none"})");
    Process p(dir.path());
    EXPECT_EQ(p.text("book_list", "{}"),
              R"({"entries":[{"id":"b","name":"<img src=x onerror=alert(1)>","address":"10.0.0.2","user":"",)"
              R"("store":"vault","group":"g\"1"},{"id":"a","name":"A","address":"10.0.0.1","user":"u",)"
              R"("store":"none","group":""}],"workspaces":[{"id":"w","name":"W","entries":["a","b"]}],)"
              R"("default_store":"none","error":null})");
}

// A process that starts on a damaged book lists it as empty with the reason, and refuses book and
// workspace changes alike. The same process must accept changes again once the file is readable,
// without a restart.
TEST_F(BookCommands, ABookDamagedAtStartIsReportedUntilItIsMended) {
    testkit::write_file(book_path, "{");
    Process p(dir.path());
    const std::string error = book_path.string() +
                              " is damaged (EOF while parsing an object at line 1 column 1); it was not changed. "
                              "Move it aside to start a new one.";
    EXPECT_EQ(p.text("book_list", "{}"),
              R"({"entries":[],"workspaces":[],"default_store":"credman","error":")" + error + R"("})");
    EXPECT_EQ(p.text("book_save", save_args(entry_json("", "10.0.0.1", "none"))),
              "refused: the address book could not be read at start - see About");
    EXPECT_EQ(p.text("book_delete", R"({"id":"a"})"), "refused: the address book could not be read at start");
    EXPECT_EQ(p.text("workspace_save", R"({"workspace":{"id":"","name":"W","entries":[]}})"),
              "refused: the address book could not be read at start");
    EXPECT_EQ(p.text("workspace_delete", R"({"id":"w"})"), "refused: the address book could not be read at start");
    // None of the four refused commands may have touched the damaged text, since it is all that is
    // left of the user's book.
    EXPECT_EQ(book_file(), "{");

    // The file is mended under the running process. Deleting "a" succeeds only if the command
    // reads the file again, and the list that follows has lost the error along with the entry.
    plant({book::Entry{"a", "A", "10.0.0.1", "u", book::Store::none, ""}});
    EXPECT_EQ(p.text("book_delete", R"({"id":"a"})"), "null");
    EXPECT_EQ(p.text("book_list", "{}"), R"({"entries":[],"workspaces":[],"default_store":"credman","error":null})");
}

TEST_F(BookCommands, ANewEntryIsSavedTrimmedWithANewIdAndItsPasswordKept) {
    Process p(dir.path());
    auto answer = p.text("book_save", save_args(R"({"id":"","name":"  ","address":" 10.0.0.1 ","user":" admin ",)"
                                                R"("store":"credman","group":" g "})",
                                                R"("pässword 1")"));
    // The new id cannot be known beforehand, so the pattern captures its 16 hex digits for the
    // credential lookup below. The raw strings need the delimiter "re" because the pattern itself
    // contains a parenthesis followed by a quote.
    std::smatch id;
    ASSERT_TRUE(
        std::regex_match(answer, id,
                         std::regex(R"re(\{"id":"([0-9a-f]{16})","name":"10\.0\.0\.1","address":" 10\.0\.0\.1 ",)re"
                                    R"re("user":"admin","store":"credman","group":" g "\})re")))
        << answer;
    EXPECT_EQ(credential(*p.credentials, id[1]), "pässword 1");
    // The password belongs in the credential store alone; the book file is plain JSON and must not
    // hold it.
    EXPECT_EQ(book_file().find("pässword"), std::string::npos);
}

// Where a kept password goes when an entry is saved, for each store change, with the vault open or locked.
TEST_F(BookCommands, KeptPasswordsFollowTheirEntry) {
    // One save from a former store to a new one. The last three fields are the state expected
    // afterwards, and they are checked for refused saves as well, which must leave everything as
    // it was.
    struct Case {
        std::string name;
        std::optional<book::Store> former;  // none: a new entry
        std::string former_password;        // kept in the former store
        book::Store saved;
        std::string password;  // JSON: null or a text
        bool vault_open;
        std::string refusal;  // empty: saved
        std::string credential_after;
        std::string vault_after;
        bool file_written;
    };
    // With the vault locked, a new vault entry without a password is saved, as there is nothing to
    // put in the vault, but an existing entry moved to the vault is refused even without one.
    // Leaving a locked vault is refused while its kept password would have to be read or removed.
    // With a new password for credman the save goes through, and the old one stays behind in the
    // vault: the credential is "new" and the vault still holds "kept".
    std::vector<Case> cases = {
        {"new_vault_with_password_locked", std::nullopt, "", book::Store::vault, R"("pw")", false,
         "Unlock (or create) the vault first.", "(none)", "(none)", false},
        {"new_vault_without_password_locked", std::nullopt, "", book::Store::vault, "null", false, "", "(none)",
         "(none)", true},
        {"new_vault_with_password_open", std::nullopt, "", book::Store::vault, R"("pw")", true, "", "(none)", "pw",
         true},
        {"none_to_vault_locked", book::Store::none, "", book::Store::vault, "null", false,
         "Unlock (or create) the vault first.", "(none)", "(none)", false},
        {"vault_to_credman_locked", book::Store::vault, "kept", book::Store::credman, "null", false,
         "Unlock the vault first.", "(none)", "kept", false},
        {"vault_to_none_locked", book::Store::vault, "kept", book::Store::none, "null", false,
         "Unlock the vault first.", "stale", "kept", false},
        {"vault_to_credman_with_password_locked", book::Store::vault, "kept", book::Store::credman, R"("new")", false,
         "", "new", "kept", true},
        {"empty_password_is_none", book::Store::credman, "kept", book::Store::credman, R"("")", false, "", "kept",
         "(none)", true},
        {"credman_new_password", book::Store::credman, "kept", book::Store::credman, R"("new")", false, "", "new",
         "(none)", true},
        {"credman_to_vault_moves", book::Store::credman, "kept", book::Store::vault, "null", true, "", "(none)", "kept",
         true},
        {"vault_to_credman_moves", book::Store::vault, "kept", book::Store::credman, "null", true, "", "kept", "(none)",
         true},
        {"vault_to_none_removes", book::Store::vault, "kept", book::Store::none, "null", true, "", "(none)", "(none)",
         true},
        {"none_with_password_keeps_nothing", book::Store::none, "", book::Store::none, R"("pw")", false, "", "(none)",
         "(none)", true},
        {"none_renamed_keeps_nothing", book::Store::none, "", book::Store::none, "null", false, "", "(none)", "(none)",
         true},
        {"credman_to_none_removes", book::Store::credman, "kept", book::Store::none, "null", false, "", "(none)",
         "(none)", true},
        {"none_to_credman_nothing_to_move", book::Store::none, "", book::Store::credman, "null", false, "", "(none)",
         "(none)", true},
        {"credman_to_vault_with_password", book::Store::credman, "kept", book::Store::vault, R"("new")", true, "",
         "(none)", "new", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case instead of the fixture's, so that a password or book left by one case
        // cannot decide the next.
        testkit::TempDir data;
        const std::string id = "0123456789abcdef";
        // A new entry starts with no book file at all, so its case also covers the first write.
        if (c.former)
            testkit::write_file(data / "addressbook.json",
                                book::book_text({book::Entry{id, "n", "10.0.0.1", "u", *c.former, ""}}, {}));
        Process p(data.path());
        // The password is put straight into the store, not through book_save, so the save under
        // test is the first command the process runs. Only the id and the store are filled in
        // here.
        if (c.former == book::Store::credman) {
            ASSERT_TRUE(book::put_entry_password(p.state.keepers(),
                                                 book::Entry{id, "", "", "", book::Store::credman, ""},
                                                 cred::Secret(c.former_password)));
        }
        // Planted before any unlock, so the locked cases have a password in the vault file too.
        if (c.former == book::Store::vault) p.vault.keep(id, c.former_password);
        if (c.vault_open) p.vault.unlock();
        // A credential of the id that no record owes and this save did not put (another program's, or one left
        // before records were kept): a save that keeps the entry nowhere removes it, whatever the former store.
        if (c.saved == book::Store::none && c.former != book::Store::credman) {
            // A former credman entry is left out by the condition above, because its "kept"
            // already lies under this id and would be overwritten. In vault_to_none_locked the
            // "stale" credential must survive, since a refused save removes nothing.
            ASSERT_TRUE(book::put_entry_password(p.state.keepers(),
                                                 book::Entry{id, "", "", "", book::Store::credman, ""},
                                                 cred::Secret("stale")));
        }
        // Every write replaces the file by a new one, so a new inode number tells a write.
        auto inode = [&] {
            // An absent file counts as inode 0, so creating the book shows up as a change just as
            // replacing it does.
            struct stat st {};
            return ::stat((data / "addressbook.json").c_str(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        // Taken after all the planting, so that only the save itself can change it.
        const ino_t before = inode();

        auto answer =
            p.call("book_save",
                   save_args(entry_json(c.former ? id : "", "10.0.0.1", std::string(book::store_word(c.saved))),
                             c.password));
        if (c.refusal.empty()) {
            // The answer's text is added to the failure message, since it holds the sentence that
            // explains an unexpected refusal.
            EXPECT_TRUE(answer.ok) << answer.text;
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, c.refusal);
        }
        EXPECT_EQ(inode() != before, c.file_written);
        EXPECT_EQ(credential(*p.credentials, id), c.credential_after);
        // A new entry gets an id the test does not know, so the vault is checked by its first
        // password and not by id. No case leaves more than one there.
        auto in_vault = p.vault.in_file();
        EXPECT_EQ(in_vault.empty() ? std::string("(none)") : in_vault.begin()->second, c.vault_after);
    }
}

// Arguments that cannot be read are refused with the key and the command named, while an unusable
// address gets a sentence meant for the user. The router windows are turned away even with valid
// arguments.
TEST_F(BookCommands, RefusalsOfTheEntryAndItsArguments) {
    Process p(dir.path());
    struct Case {
        std::string command;
        std::string arguments;
        std::string window;
        std::string refusal;
    };
    // In the duplicate case the second entry is an empty object, which would also lack its fields;
    // the repeated key is what gets reported. Store words are matched by case, so "Vault" is
    // unknown though "vault" is valid.
    std::vector<Case> cases = {
        {"book_save", "{}", "main",
         "invalid args `req` for command `book_save`: command book_save missing required key req"},
        {"book_save", R"({"req":{"entry":{"id":"","name":"n","address":"h","user":"u"}}})", "main",
         "invalid args `req` for command `book_save`: missing field `store`"},
        {"book_save", R"({"req":{"password":"x"}})", "main",
         "invalid args `req` for command `book_save`: missing field `entry`"},
        {"book_save", R"({"req":{"entry":)" + entry_json("", "h", "none") + R"(,"entry":{}}})", "main",
         "invalid args `req` for command `book_save`: duplicate field `entry`"},
        {"book_save", R"({"req":{"entry":)" + entry_json("", "h", "Vault") + "}}", "main",
         "invalid args `req` for command `book_save`: unknown variant `Vault`, expected one of `none`, `credman`, "
         "`vault`"},
        {"book_save", save_args(entry_json("", "h", "none")), "router-1", "not from this window"},
        {"book_save", save_args(entry_json("", "admin@10.0.0.1", "none")), "main",
         "An address does not carry a user name here: put the user in its own field."},
        {"book_save", save_args(entry_json("", "", "none")), "main", "Type an address, for example 192.168.88.1"},
        {"book_delete", "{}", "main",
         "invalid args `id` for command `book_delete`: command book_delete missing required key id"},
        {"book_list", "{}", "router-2", "not from this window"},
    };
    for (const auto& c : cases) {
        auto answer = p.call(c.command, c.arguments, c.window);
        EXPECT_FALSE(answer.ok) << c.arguments;
        EXPECT_EQ(answer.text, c.refusal) << c.arguments;
    }
    // Checked once after the whole loop: one process took all the refusals, and together they must
    // have created no book and no credential.
    EXPECT_FALSE(fs::exists(book_path));
    EXPECT_EQ(p.credentials->size(), 0u);
}

// The request may also be a list, with its parts in the order entry, password, bind. The id "x1"
// is in no book yet, but it is used as given; only an empty id asks for a new one.
TEST_F(BookCommands, TheArrayFormOfSaveIsRead) {
    Process p(dir.path());
    auto answer = p.call("book_save", R"({"req":[)" + entry_json("x1", "10.0.0.1", "credman") + R"(,"pw",null]})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(credential(*p.credentials, "x1"), "pw");
}

// The workspace names "a" twice, so {"a", "b", "a"} must become {"b"}: removing just the first
// match would leave a dangling id.
TEST_F(BookCommands, DeletingAnEntryRemovesItsPasswordAndItsIdFromWorkspaces) {
    plant({book::Entry{"a", "A", "10.0.0.1", "u", book::Store::credman, ""},
           book::Entry{"b", "B", "10.0.0.2", "u", book::Store::none, ""}},
          {book::Workspace{"w", "W", {"a", "b", "a"}}});
    Process p(dir.path());
    ASSERT_TRUE(book::put_entry_password(p.state.keepers(), book::Entry{"a", "", "", "", book::Store::credman, ""},
                                         cred::Secret("pw")));
    // Deleting an unknown id succeeds and changes nothing; the password of "a" must still be there
    // afterwards.
    EXPECT_EQ(p.text("book_delete", R"({"id":"nobody"})"), "null");
    EXPECT_EQ(p.credentials->size(), 1u);
    EXPECT_EQ(p.text("book_delete", R"({"id":"a"})"), "null");
    EXPECT_EQ(p.credentials->size(), 0u);
    auto book = book::read_book(book_path);
    ASSERT_TRUE(book);
    EXPECT_EQ(book->entries.size(), 1u);
    EXPECT_EQ(book->workspaces[0].entries, (std::vector<std::string>{"b"}));
}

// The refusal is the store's own sentence; the entry it would have saved is not left behind without its password.
TEST_F(BookCommands, ACredentialStoreFailureIsAnsweredAndTheEntryIsNotKept) {
    Process p(dir.path());
    // The store is made to fail before the save, so putting the password is the step that goes
    // wrong. The command adds the store's name in front of the failure's own text.
    p.credentials->fail_with(cred::platform_failure("The name org.freedesktop.secrets was not provided"));
    auto answer = p.call("book_save", save_args(entry_json("e1", "10.0.0.1", "credman"), R"("pw")"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text,
              "Credential Manager: Platform secure storage failure: The name org.freedesktop.secrets "
              "was not provided");
    // Read from the file and not through the process, so an entry that was written and then left
    // there would be found.
    auto book = book::read_book(book_path);
    ASSERT_TRUE(book);
    EXPECT_EQ(book->entries.size(), 0u);
}

// Unlike a process that starts on a damaged book, one that has already read a good book goes on
// listing its last good copy. Changes are still refused, because writing that copy back would
// destroy what the damaged file holds.
TEST_F(BookCommands, AnotherProcessesSaveIsSeenAndItsDamageIsNeverOverwritten) {
    Process first(dir.path());
    Process second(dir.path());
    ASSERT_TRUE(second.call("book_save", save_args(entry_json("s1", "10.0.0.9", "none", "From second"))).ok);
    EXPECT_NE(first.text("book_list", "{}").find("From second"), std::string::npos);

    // Another process leaves a damaged file between two commands.
    const std::string damaged = R"({"entries":[{"id":"s1"}]})";
    // The text is valid JSON, but its entry has no name. The lack is noticed at the brace that
    // closes the entry, the 23rd character, which is the column in the message below.
    testkit::write_file(book_path, damaged);
    EXPECT_NE(first.text("book_list", "{}").find("From second"), std::string::npos);  // the last good copy
    auto refused = first.call("book_save", save_args(entry_json("", "10.0.0.1", "none")));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, book_path.string() +
                                " is damaged (missing field `name` at line 1 column 23); it was "
                                "not changed. Move it aside to start a new one.");
    EXPECT_FALSE(first.call("workspace_save", R"({"workspace":{"id":"","name":"W","entries":[]}})").ok);
    EXPECT_FALSE(first.call("book_delete", R"({"id":"s1"})").ok);
    EXPECT_EQ(testkit::read_file(book_path), damaged);
}

// Launcher and session processes share one data folder: each has its own state and dispatcher, and all of them
// save and delete entries and workspaces at the same time. Every change lands; none undoes another.
TEST_F(BookCommands, ProcessesSharingTheDataFolderLoseNothingWhenTheySaveAtOnce) {
    // An entry none of the processes touches: it is lost if any of them writes back a book it did
    // not read from the file.
    plant({book::Entry{"seed", "Seed", "10.0.9.1", "u", book::Store::none, ""}});
    constexpr int processes = 6;
    constexpr int saves_each = 10;
    // Ids such as "p2-7" are distinct across processes, so no save can replace another's entry and
    // each missing one is a lost change.
    auto own_id = [](int p, int i) { return "p" + std::to_string(p) + "-" + std::to_string(i); };
    // What one process does: saves its entries, keeps a workspace of them, deletes its first entry again.
    auto work = [&](int p) {
        // Made inside the job, so a child builds its Process after the fork and shares only the
        // folder with the others.
        Process process(dir.path());
        bool all_ok = true;
        std::string ids;
        for (int i = 0; i < saves_each; ++i) {
            // The call stands before "&& all_ok" so that it still runs after an earlier failure;
            // the other way round, the short circuit would skip the remaining saves.
            all_ok = process
                         .call("book_save", save_args(entry_json(own_id(p, i), "10.0." + std::to_string(p) + ".1",
                                                                 "none", "Entry " + own_id(p, i))))
                         .ok &&
                     all_ok;
            // The list grows by one id each round, and the same workspace is saved again with all
            // of them, so entry and workspace writes alternate.
            ids += (i ? ",\"" : "\"") + own_id(p, i) + "\"";
            all_ok = process
                         .call("workspace_save", R"({"workspace":{"id":"w)" + std::to_string(p) +
                                                     R"(","name":"W","entries":[)" + ids + "]}}")
                         .ok &&
                     all_ok;
        }
        // Runs last, when the first entry is in the saved workspace as well, so the delete has to
        // change both lists.
        all_ok = process.text("book_delete", R"({"id":")" + own_id(p, 0) + R"("})") == "null" && all_ok;
        return all_ok;
    };
    std::vector<pid_t> children;
    for (int p = 1; p < processes; ++p) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave here: returning would carry it into the parent's checks and the
        // removal of the shared folder. _exit also skips the exit handlers copied from the parent,
        // and the status carries the result, as a failed check in a child is not seen by the
        // parent.
        if (child == 0) ::_exit(work(p) ? 0 : 1);
        children.push_back(child);
    }
    // Called after all the forks and before any wait, so that the parent's saves overlap with the
    // children's.
    EXPECT_TRUE(work(0));  // this process is one of them
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status, so WIFEXITED is asked first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    auto book = book::read_book(book_path);
    ASSERT_TRUE(book) << book.error();
    // The seed plus nine entries from each of six processes: 1 + 6 * 9 = 55, as each saved ten and
    // deleted one.
    EXPECT_EQ(book->entries.size(), std::size_t(1 + processes * (saves_each - 1)));
    EXPECT_TRUE(book::find_entry(book->entries, "seed"));
    ASSERT_EQ(book->workspaces.size(), std::size_t(processes));
    for (int p = 0; p < processes; ++p) {
        EXPECT_FALSE(book::find_entry(book->entries, own_id(p, 0)));
        std::vector<std::string> expected;
        for (int i = 1; i < saves_each; ++i) {
            EXPECT_TRUE(book::find_entry(book->entries, own_id(p, i))) << own_id(p, i);
            expected.push_back(own_id(p, i));
        }
        // Looked up by id, because the order in which the processes first saved their workspaces
        // differs from run to run.
        const book::Workspace* workspace = nullptr;
        for (const auto& w : book->workspaces)
            if (w.id == "w" + std::to_string(p)) workspace = &w;
        ASSERT_NE(workspace, nullptr);
        EXPECT_EQ(workspace->entries, expected);  // the deleted entry left its workspace
    }
    // Another process lists every change.
    Process other(dir.path());
    EXPECT_NE(other.text("book_list", "{}").find("Entry p5-9"), std::string::npos);
}

// A bind moves the pin from the address to the entry, and deleting the entry moves it back, so the
// device's key is not forgotten with the entry.
TEST_F(BookCommands, ABindPinsTheAddressesKeyForTheSavedEntryAndDeletingGivesItBack) {
    const std::string spki = "AA:BB";
    pin::PinStore pins{dir / "pins-by-device.json", dir / "pins.json", {}};
    pins.pins.addresses["10.0.0.1:443"] = {pin::Pin{spki, "CC:DD", 1}};
    // The second address is never bound with success: its key is named by the bind of the MAC
    // entry and must stay where it is.
    pins.pins.addresses["10.0.0.7:443"] = {pin::Pin{"EE:FF", "11:22", 1}};
    ASSERT_TRUE(write_pins(pins));
    Process p(dir.path());
    // Reads the pin files anew at each call, so the checks see what the command wrote and not a
    // copy held in memory.
    auto stored = [&] {
        auto read = pin::read_pins(dir / "pins-by-device.json", dir / "pins.json", {});
        EXPECT_TRUE(read) << read.error();
        return read ? read->pins : pin::Pins{};
    };

    ASSERT_TRUE(p.call("book_save", R"({"req":{"entry":)" + entry_json("e1", "10.0.0.1:8443", "none") +
                                        R"(,"bind":{"port":443,"spki":"AA:BB"}}})")
                    .ok);
    auto after_save = stored();
    ASSERT_NE(after_save.entry_pin("e1", 443), nullptr);
    EXPECT_EQ(after_save.entry_pin("e1", 443)->spki, spki);
    EXPECT_EQ(after_save.addresses.count("10.0.0.1:443"), 0u);

    // A MAC is not dialled: its bind changes nothing.
    ASSERT_TRUE(p.call("book_save", R"({"req":{"entry":)" + entry_json("m1", "02-1A-2B-3C-4D-5E", "none") +
                                        R"(,"bind":[443,"EE:FF"]}})")
                    .ok);
    // The bind is in list form here, port then key. The whole pin set is compared, so a pin added
    // for "m1" would show as well as one taken from an address.
    EXPECT_EQ(stored(), after_save);
    // A bind without its key fails while the arguments are read, so the whole save is refused and
    // not just the pinning.
    EXPECT_EQ(p.text("book_save",
                     R"({"req":{"entry":)" + entry_json("m2", "10.0.0.7", "none") + R"(,"bind":{"port":443}}})"),
              "refused: invalid args `req` for command `book_save`: missing field `spki`");

    EXPECT_EQ(p.text("book_delete", R"({"id":"e1"})"), "null");
    auto after_delete = stored();
    EXPECT_EQ(after_delete.entry_pin("e1", 443), nullptr);
    ASSERT_EQ(after_delete.address_pins("10.0.0.1:443").size(), 1u);
    EXPECT_EQ(after_delete.address_pins("10.0.0.1:443")[0].spki, spki);
}

}  // namespace
}  // namespace pellora::commands
