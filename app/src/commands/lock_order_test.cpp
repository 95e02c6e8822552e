// A save or a delete takes every lock file it writes under before its first write, so that a lock another
// launcher keeps is a refusal with nothing written; a refusal that comes after a write says what was written.
// And a credential store locked again at any of its calls in the middle of a delete or a move leaves no password
// that nothing removes: refused, the book is as it was or the removal it owes is recorded, and the next change
// that opens the store makes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "book/book_file.hpp"
#include "cred/credentials.hpp"
#include "pin/pin_file.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "testkit/lock_tries.hpp"
#include "testkit/processes.hpp"
#include "transfer/pending_import.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "testkit/testkit.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;
using testing::Process;

const std::string nothing_changed = "nothing was changed";

std::string entry_json(const std::string& id, const std::string& address, const std::string& store) {
    return book::write_entry(book::Entry{id, "n", address, "u", *book::store_from_word(store), ""});
}

std::string in_keyring(cred::FakeStore& store, const std::string& id) {
    auto blob = store.blob(id + ".Kelvra Pellora");
    if (!blob) return "(none)";
    auto text = cred::text_from_utf16le(*blob);
    return text ? text->text() : "(bad)";
}

void keep_in_keyring(cred::FakeStore& store, const std::string& id, const std::string& password) {
    auto record = std::get<cred::CredentialRecord>(cred::credential_entry(id));
    ASSERT_FALSE(cred::credential_write(store, record, password));
}

std::string file_or_none(const fs::path& file) { return fs::exists(file) ? testkit::read_file(file) : "(none)"; }

// One data folder: "v1" kept in the vault and pinned at 443, "c1" kept in the credential store; a key trusted for
// the address 10.0.0.2:443, which a save with a bind moves to its entry.
struct Folder {
    testkit::TempDir dir;
    std::unique_ptr<Process> p;

    Folder() {
        testkit::write_file(dir / "addressbook.json",
                            book::book_text({book::Entry{"v1", "V", "10.0.0.1", "u", book::Store::vault, ""},
                                             book::Entry{"c1", "C", "10.0.0.2", "u", book::Store::credman, ""}},
                                            {}));
        pin::PinStore pins{dir / "pins-by-device.json", dir / "pins.json", {}};
        pins.pins.entries["v1"][443] = pin::Pin{"11:11", "22:22", 1};
        pins.pins.addresses["10.0.0.2:443"] = {pin::Pin{"AA:BB", "CC:DD", 1}};
        EXPECT_TRUE(write_pins(pins));
        p = std::make_unique<Process>(dir.path());
        p->vault.unlock();
        p->vault.keep("v1", "vault password");
        keep_in_keyring(*p->credentials, "c1", "keyring password");
    }
    // The three files a save or a delete writes.
    std::string files() {
        return file_or_none(dir / "addressbook.json") + "\n" + file_or_none(dir / "vault.json") + "\n" +
               file_or_none(dir / "pins-by-device.json");
    }
};

struct HeldRow {
    const char* name;
    const char* held;  // a lock file another launcher keeps, or a folder where a write's temporary file goes
    const char* command;
    std::string arguments;
    const char* answer;  // what the answer begins with (a refusal), or "" for none
    // A journal of another launcher's vault change stands beside vault.json (that launcher holds vault.json.lock),
    // and this process's vault is left locked with `locked`.
    bool journal = false;
    bool locked = false;
};

const std::string delete_vault_entry = R"({"id":"v1"})";
// v1 saved at the address whose trusted key the bind moves to it, with a new password for the vault.
const std::string save_that_binds = R"({"req":{"entry":)" + entry_json("v1", "10.0.0.2", "vault") +
                                    R"(,"password":"new password","bind":{"port":443,"spki":"AA:BB"}}})";
// v1 renamed, its password left where it is: a save that writes nothing to the vault.
const std::string rename_vault_entry = R"({"req":{"entry":)" + entry_json("v1", "10.0.0.1", "vault") + "}}";

// Each lock file held past the wait's limit by another launcher: the command is refused with nothing written, after
// one wait in all (counted as the lock code tries the lock files, never by the clock).
// Each write made to fail after the command's first one: its refusal says what was written.
// A change of an entry while a journal of a vault change stands settles it first under vault.json.lock, whatever the
// entry and whether the vault is open here: that lock held by the journal's live writer refuses it alike.
TEST(LockOrder, AHeldLockFileRefusesWithNothingWrittenAndALaterRefusalSaysWhatWasWritten) {
    const std::string pid = std::to_string(::getpid());
    const HeldRow rows[] = {
        {"vault_lock_held_delete", "vault.json.lock", "book_delete", delete_vault_entry, said::vault_busy.data()},
        {"pins_lock_held_delete", "pins-by-device.json.lock", "book_delete", delete_vault_entry,
         said::keys_busy.data()},
        {"vault_lock_held_save", "vault.json.lock", "book_save", save_that_binds, said::vault_busy.data()},
        {"pins_lock_held_save", "pins-by-device.json.lock", "book_save", save_that_binds, said::keys_busy.data()},
        {"vault_write_fails_delete", "vault.tmp", "book_delete", delete_vault_entry,
         said::deleted_password_owed.data()},
        {"pins_write_fails_delete", "pins-by-device.tmp", "book_delete", delete_vault_entry,
         said::deleted_keys_kept.data()},
        {"vault_write_fails_save", "vault.tmp", "book_save", save_that_binds, "cannot write "},
        {"pins_write_fails_save", "pins-by-device.tmp", "book_save", save_that_binds,
         said::saved_key_not_pinned.data()},
        {"journal_vault_lock_held_rename", "vault.json.lock", "book_save", rename_vault_entry, said::vault_busy.data(),
         true},
        {"journal_vault_lock_held_rename_vault_locked", "vault.json.lock", "book_save", rename_vault_entry,
         said::vault_busy.data(), true, true},
        {"journal_vault_lock_held_keyring_delete", "vault.json.lock", "book_delete", R"({"id":"c1"})",
         said::vault_busy.data(), true},
    };
    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<std::string> before;
    std::vector<store::LockFile> held;
    for (const HeldRow& row : rows) {
        folders.push_back(std::make_unique<Folder>());
        Folder& folder = *folders.back();
        if (row.journal)
            testkit::write_file(folder.dir / "vault.json.journal", R"({"book":")" +
                                                                       (folder.dir / "addressbook.json").string() +
                                                                       R"(","file":true,"deciding":[]})");
        if (row.locked) folder.p->vault.lock();
        before.push_back(folder.files());
        const std::string name = row.held;
        if (name.ends_with(".lock")) {
            auto lock = store::take_lock(folder.dir / name, "busy");
            ASSERT_TRUE(lock) << lock.error();
            held.push_back(std::move(*lock));
        } else {
            fs::create_directory(folder.dir / (name + pid));
        }
    }
    // Every try at a lock file from here, the held ones' own takes done.
    testkit::LockTries tries(fs::temp_directory_path());
    // All at once: the waits for the held lock files run side by side.
    std::vector<Answer> answers(std::size(rows));
    std::vector<std::thread> calls;
    for (std::size_t r = 0; r < std::size(rows); ++r)
        calls.emplace_back([&, r] { answers[r] = folders[r]->p->call(rows[r].command, rows[r].arguments); });
    for (std::thread& call : calls) call.join();

    for (std::size_t r = 0; r < std::size(rows); ++r) {
        const HeldRow& row = rows[r];
        SCOPED_TRACE(row.name);
        const Answer& answer = answers[r];
        ASSERT_FALSE(answer.ok) << answer.text;
        const bool busy = row.answer == said::vault_busy || row.answer == said::keys_busy;
        if (busy) {
            EXPECT_EQ(answer.text, row.answer);
            EXPECT_EQ(folders[r]->files(), before[r]);
            // One wait in all: every later take of the command, in its give-backs too, is one try.
            EXPECT_EQ(tries.waits(folders[r]->dir.path().filename().string()), 1u);
            if (row.journal) { EXPECT_TRUE(fs::exists(folders[r]->dir / "vault.json.journal")); }
        } else {
            EXPECT_TRUE(answer.text.starts_with(row.answer)) << answer.text;
            EXPECT_EQ(answer.text.find(nothing_changed), std::string::npos) << answer.text;
        }
    }
    // What the refusals after a write leave: the entry gone from the book with its password where it was, or the
    // save put back (its vault write failed), or saved with no pin.
    EXPECT_EQ(folders[4]->p->vault.in_file("v1"), "vault password");
    EXPECT_EQ(book::read_book(folders[4]->dir / "addressbook.json")->entries.size(), 1u);
    EXPECT_EQ(folders[5]->p->vault.in_file("v1"), "(none)");
    EXPECT_EQ(folders[6]->files(), before[6]);
    EXPECT_EQ(folders[7]->p->vault.in_file("v1"), "new password");
}

// The records of owed credential-store removals beside the book, all their text.
std::string owed_records(const std::filesystem::path& dir) {
    std::string text;
    for (const auto& file : std::filesystem::directory_iterator(dir))
        if (file.path().filename().string().starts_with("addressbook.owed")) text += testkit::read_file(file.path());
    return text;
}

struct LockedRow {
    const char* name;
    const char* command;
    std::string arguments;
    const char* kept;  // where "e1" keeps its password before: "credman" or "vault"
};

// The credential store turns locked at each of its calls in turn, from the first until the command meets none.
// A refused command leaves the book as it was, or the removal it owes recorded; once a later save opens the store
// again, every entry's password is in the store it names, and no password is left in the credential store that
// no entry names.
TEST(LockOrder, AStoreLockedAtAnyCallLeavesNoPasswordThatNothingRemoves) {
    const LockedRow rows[] = {
        {"delete", "book_delete", R"({"id":"e1"})", "credman"},
        {"move_into_the_vault", "book_save", R"({"req":{"entry":)" + entry_json("e1", "10.0.0.1", "vault") + "}}",
         "credman"},
        {"move_out_of_the_vault", "book_save", R"({"req":{"entry":)" + entry_json("e1", "10.0.0.1", "credman") + "}}",
         "vault"},
    };
    for (const LockedRow& row : rows) {
        for (std::size_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(row.name) + " locked at call " + std::to_string(n));
            ASSERT_LT(n, 20u);
            testkit::TempDir dir;
            const book::Store kept = *book::store_from_word(row.kept);
            testkit::write_file(dir / "addressbook.json",
                                book::book_text({book::Entry{"e1", "E", "10.0.0.1", "u", kept, ""},
                                                 book::Entry{"k1", "K", "10.0.0.3", "u", book::Store::credman, ""}},
                                                {}));
            Process p(dir.path());
            p.vault.unlock();
            if (kept == book::Store::vault) p.vault.keep("e1", "e1 password");
            if (kept == book::Store::credman) keep_in_keyring(*p.credentials, "e1", "e1 password");
            keep_in_keyring(*p.credentials, "k1", "k1 password");
            const std::string book_before = testkit::read_file(dir / "addressbook.json");

            p.credentials->turn_locked_at(n);
            const Answer answer = p.call(row.command, row.arguments);
            const bool met_the_lock = p.credentials->locked();
            if (!answer.ok) {
                EXPECT_TRUE(met_the_lock) << answer.text;
                EXPECT_EQ(answer.text.find(nothing_changed), std::string::npos) << answer.text;
                const bool recorded = owed_records(dir.path()).find("{\"id\":\"e1\"") != std::string::npos;
                EXPECT_TRUE(testkit::read_file(dir / "addressbook.json") == book_before || recorded) << answer.text;
            }
            // The next change that opens the store: k1's password saved again.
            p.credentials->turn_locked_at(0);
            ASSERT_TRUE(p.call("book_save", R"({"req":{"entry":)" + entry_json("k1", "10.0.0.3", "credman") +
                                                R"(,"password":"k1 password"}})")
                            .ok);
            EXPECT_EQ(owed_records(dir.path()), "");
            auto book = book::read_book(dir / "addressbook.json");
            ASSERT_TRUE(book) << book.error();
            std::size_t in_credman = 0;
            for (const book::Entry& e : book->entries) {
                if (e.store == book::Store::credman) {
                    ++in_credman;
                    EXPECT_NE(in_keyring(*p.credentials, e.id), "(none)") << e.id;
                }
                if (e.store == book::Store::vault) { EXPECT_NE(p.vault.in_file(e.id), "(none)") << e.id; }
            }
            EXPECT_EQ(p.credentials->size(), in_credman) << "a password no entry names";
            if (answer.ok && !met_the_lock) break;
        }
    }
}

struct RoadRow {
    const char* name;
    const char* command;
    std::string arguments;
    std::vector<book::Entry> imported;  // an import waiting to be applied, each with a password but `owes`'s
    // An earlier apply of that import moved this entry of the vault into it and left its former credential-store
    // copy to remove: the copy is still there, and the import owes it.
    const char* owes = nullptr;
};

// The credential store's items against the book: every entry the book keeps there has its item, and no item is left
// that no entry names; no record of owed removals is left either.
void expect_items_as_the_book_names(Folder& folder) {
    auto book = book::read_book(folder.dir / "addressbook.json");
    ASSERT_TRUE(book) << book.error();
    std::size_t in_credman = 0;
    for (const book::Entry& e : book->entries)
        if (e.store == book::Store::credman) {
            ++in_credman;
            EXPECT_NE(in_keyring(*folder.p->credentials, e.id), "(none)") << e.id;
        }
    EXPECT_EQ(folder.p->credentials->size(), in_credman) << "an item no entry names";
    EXPECT_EQ(owed_records(folder.dir.path()), "");
}

// Every road that uses the credential store makes its calls with addressbook.json.lock let go: a save into, out of
// and within the store, one that stops keeping the password, a delete, the imports (new entries, a replaced
// conflict, a move into the vault, a replaced entry kept nowhere from now on, the finish of an earlier apply's
// move), an export with passwords and a workspace's open. What each leaves is as the book names.
TEST(LockOrder, NoCredentialStoreCallIsMadeUnderTheBooksLockFile) {
    const std::string c1 = "c1";
    const RoadRow rows[] = {
        {"save_new_in_the_store", "book_save",
         R"({"req":{"entry":)" + entry_json("", "10.0.0.5", "credman") + R"(,"password":"typed"}})"},
        {"save_a_new_password_in_the_store", "book_save",
         R"({"req":{"entry":)" + entry_json(c1, "10.0.0.2", "credman") + R"(,"password":"typed"}})"},
        {"save_a_move_into_the_vault", "book_save", R"({"req":{"entry":)" + entry_json(c1, "10.0.0.2", "vault") + "}}"},
        {"save_a_move_out_of_the_vault", "book_save",
         R"({"req":{"entry":)" + entry_json("v1", "10.0.0.1", "credman") + "}}"},
        {"save_keeping_it_nowhere", "book_save", R"({"req":{"entry":)" + entry_json(c1, "10.0.0.2", "none") + "}}"},
        {"delete", "book_delete", R"({"id":"c1"})"},
        {"import_new_entries",
         "book_import_apply",
         R"({"choices":{}})",
         {book::Entry{"x1", "X", "10.0.0.7", "u", book::Store::credman, ""}}},
        {"import_a_replaced_conflict",
         "book_import_apply",
         R"({"choices":{"c1":"replace"}})",
         {book::Entry{c1, "C2", "10.0.0.2", "u", book::Store::credman, ""}}},
        {"import_a_move_into_the_vault",
         "book_import_apply",
         R"({"choices":{"c1":"replace"}})",
         {book::Entry{c1, "C", "10.0.0.2", "u", book::Store::vault, ""}}},
        {"import_a_replaced_entry_kept_nowhere_from_now_on",
         "book_import_apply",
         R"({"choices":{"c1":"replace"}})",
         {book::Entry{c1, "C", "10.0.0.2", "u", book::Store::none, ""}}},
        {"import_finishing_an_earlier_applys_move",
         "book_import_apply",
         R"({"choices":{}})",
         {book::Entry{"v1", "V", "10.0.0.1", "u", book::Store::vault, ""}},
         "v1"},
        {"export_with_passwords", "book_export", R"({"passphrase":"correct horse battery","withPasswords":true})"},
    };
    for (const RoadRow& row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        Process& p = *folder.p;
        if (!row.imported.empty()) {
            transfer::Payload payload;
            payload.entries = book::clone_entries(row.imported);
            for (const book::Entry& e : row.imported)
                if (!row.owes || e.id != row.owes) payload.passwords.emplace(e.id, cred::Secret("imported"));
            transfer::PendingImport pending(std::move(payload));
            if (row.owes) {
                const book::Entry* saved = book::find_entry(row.imported, row.owes);
                ASSERT_TRUE(saved);
                book::Entry former = book::clone_entry(*saved);
                former.store = book::Store::credman;
                keep_in_keyring(*p.credentials, row.owes, p.vault.in_file(row.owes));
                pending.owed.emplace(row.owes, transfer::Owed{book::clone_entry(*saved),
                                                              std::make_shared<const book::Entry>(std::move(former))});
            }
            (*p.state.pending_import.lock())->replace(std::move(pending));
        }
        p.credentials->watch_lock(store::store_lock_path(folder.dir / "addressbook.json"));
        const Answer answer = p.call(row.command, row.arguments);
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_GT(p.credentials->calls(), 1u) << "the road never reached the store past its open";
        EXPECT_EQ(p.credentials->calls_under_lock(), 0u);
        expect_items_as_the_book_names(folder);
    }
}

// Another launcher renames an entry while an apply keeps its new entry's password, before the apply takes the book's
// lock: the plan made again on the book as it is then replaces that entry (its rename a conflict the person chose to
// replace), which keeps the file's password in the credential store. That password is kept with the book's lock let
// go, and the book's lock taken again: no credential-store call is made under it, and the import lands whole.
TEST(LockOrder, APlanMadeAgainUnderTheBooksLockKeepsItsNewPasswordsWithTheLockLetGo) {
    Folder folder;
    Process& p = *folder.p;
    {
        transfer::Payload payload;
        payload.entries = {book::Entry{"c1", "C", "10.0.0.2", "u", book::Store::credman, ""},
                           book::Entry{"x1", "X", "10.0.0.7", "u", book::Store::credman, ""}};
        payload.passwords.emplace("c1", cred::Secret("imported c1"));
        payload.passwords.emplace("x1", cred::Secret("imported x1"));
        (*p.state.pending_import.lock())->replace(transfer::PendingImport(std::move(payload)));
    }
    p.credentials->watch_lock(store::store_lock_path(folder.dir / "addressbook.json"));
    p.credentials->hold_writes();
    auto applied =
        std::async(std::launch::async, [&] { return p.call("book_import_apply", R"({"choices":{"c1":"replace"}})"); });
    ASSERT_TRUE(p.credentials->wait_for_held_calls(1, std::chrono::seconds(60))) << "the apply kept no password";
    Process other(folder.dir.path());
    const Answer renamed =
        other.call("book_save", R"({"req":{"entry":)" + entry_json("c1", "10.0.0.2", "credman") + "}}");
    ASSERT_TRUE(renamed.ok) << renamed.text;
    p.credentials->release();
    const Answer answer = applied.get();
    EXPECT_EQ(answer.text, R"({"written":2,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(p.credentials->calls_under_lock(), 0u);
    auto book = book::read_book(folder.dir / "addressbook.json");
    ASSERT_TRUE(book) << book.error();
    const book::Entry* c = book::find_entry(book->entries, "c1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "C");
    EXPECT_EQ(in_keyring(*p.credentials, "c1"), "imported c1");
    ASSERT_EQ(book->entries.size(), 3u);
    EXPECT_EQ(in_keyring(*p.credentials, book->entries[2].id), "imported x1");
    expect_items_as_the_book_names(folder);
}

// While the credential store's prompt stands unanswered for a save, the same launcher's other changes answer
// (a save and a delete of entries kept nowhere, and one kept in the vault), and so does its close: no lock, in the
// process or of a file, is held across the prompt. Once answered, the save lands.
TEST(LockOrder, APromptStandingHoldsNoLock) {
    testkit::TempDir dir;
    testkit::write_file(dir / "addressbook.json",
                        book::book_text({book::Entry{"n1", "N", "10.0.0.1", "u", book::Store::none, ""},
                                         book::Entry{"n2", "M", "10.0.0.2", "u", book::Store::none, ""}},
                                        {}));
    Process p(dir.path());
    p.vault.unlock();
    // Blocking workers enough for a call that waits and the ones made meanwhile, as the launcher has.
    runtime::Runtime runtime{1, 4};
    Dispatcher dispatcher{p.state, p.windows, runtime};
    auto call = [&](const std::string& command, const std::string& arguments) {
        return testing::call_and_wait(dispatcher, command, arguments);
    };
    p.credentials->hold_unlock();
    std::promise<Answer> first;
    ASSERT_TRUE(dispatcher.dispatch(
        Call{"book_save", R"({"req":{"entry":)" + entry_json("", "10.0.0.3", "credman") + R"(,"password":"kept"}})",
             "main", [&](Answer a) { first.set_value(std::move(a)); }}));
    ASSERT_TRUE(p.credentials->wait_for_held_calls(1, std::chrono::seconds(60)));

    // A new entry kept nowhere (a rename kept nowhere removes any item of its id, and so waits for the prompt).
    EXPECT_TRUE(call("book_save", R"({"req":{"entry":)" + entry_json("", "10.0.0.5", "none") + "}}").ok);
    EXPECT_EQ(call("book_delete", R"({"id":"n2"})").text, "null");
    EXPECT_TRUE(
        call("book_save", R"({"req":{"entry":)" + entry_json("", "10.0.0.4", "vault") + R"(,"password":"v"}})").ok);
    EXPECT_TRUE(call("workspace_save", R"({"workspace":{"id":"","name":"W","entries":["n1"]}})").ok);
    // Nothing is being written: a close now ends the launcher at once.
    EXPECT_TRUE(p.state.write_jobs.end_when_idle([] {}));

    p.credentials->release();
    auto answered = first.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The close began meanwhile: the answered prompt's save starts nothing.
    EXPECT_EQ(answered.get().text, "the launcher is closing, so nothing was written");
}

struct BesideRow {
    const char* name;
    const char* command;  // the change under way, held in its credential-store call
    std::string arguments;
    const char* beside;  // the same launcher's call made meanwhile
    std::string beside_arguments;
};

// One launcher's change is held inside its credential-store call (a keyring that takes its time) while it holds
// the lock files it writes under; the same launcher's export with passwords, or a change of the pins, is made
// meanwhile. Every in-process lock of a store is taken after that store's lock file, so the later call waits for
// the file alone, not while holding what the held change needs next: once the store goes on, both answer done. A
// wait in the other order would end only at the lock file's bound, with a busy refusal.
TEST(LockOrder, TheSameLaunchersCallsBesideAHeldChangeBothAnswer) {
    const std::string export_with_passwords = R"({"passphrase":"a passphrase of some length","withPasswords":true})";
    const BesideRow rows[] = {
        {"export_beside_a_save_into_the_vault", "book_save",
         R"({"req":{"entry":)" + entry_json("c1", "10.0.0.2", "vault") + "}}", "book_export", export_with_passwords},
        {"export_beside_a_save_out_of_the_vault", "book_save",
         R"({"req":{"entry":)" + entry_json("v1", "10.0.0.1", "credman") + "}}", "book_export", export_with_passwords},
        {"export_beside_an_apply_with_a_vault_write", "book_import_apply", R"({"choices":{}})", "book_export",
         export_with_passwords},
        {"forget_pin_beside_a_save_that_binds", "book_save",
         R"({"req":{"entry":)" + entry_json("c1", "10.0.0.2", "credman") +
             R"(,"password":"new password","bind":{"port":443,"spki":"AA:BB"}}})",
         "forget_pin", R"({"owner":{"kind":"entry","id":"v1","port":443},"spki":"22:22"})"},
    };
    for (const BesideRow& row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        Process& p = *folder.p;
        if (std::string(row.command) == "book_import_apply") {
            // An import of one entry kept in the vault and one kept in the credential store.
            transfer::Payload payload;
            payload.entries = {book::Entry{"n1", "N", "10.0.0.9", "u", book::Store::vault, ""},
                               book::Entry{"n2", "M", "10.0.0.10", "u", book::Store::credman, ""}};
            payload.passwords.emplace("n1", cred::Secret("imported n1"));
            payload.passwords.emplace("n2", cred::Secret("imported n2"));
            auto held = p.state.pending_import.lock();
            ASSERT_TRUE(held);
            (*held)->replace(transfer::PendingImport(std::move(payload)));
        }
        // Workers enough for a call that waits and the one made meanwhile, as the launcher has.
        runtime::Runtime runtime{2, 4};
        Dispatcher dispatcher{p.state, p.windows, runtime};
        std::promise<Answer> held_answer;
        std::promise<Answer> beside_answer;
        p.credentials->hold();
        ASSERT_TRUE(dispatcher.dispatch(
            Call{row.command, row.arguments, "main", [&](Answer a) { held_answer.set_value(std::move(a)); }}));
        auto held_future = held_answer.get_future();
        if (!p.credentials->wait_for_held_calls(1, std::chrono::seconds(60))) {
            p.credentials->release();
            const bool answered = held_future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            FAIL() << row.command
                   << " made no call to the credential store: " << (answered ? held_future.get().text : "no answer");
        }
        ASSERT_TRUE(dispatcher.dispatch(
            Call{row.beside, row.beside_arguments, "main", [&](Answer a) { beside_answer.set_value(std::move(a)); }}));
        // The call made meanwhile gets as far as it can: into a wait for a lock file, or into the held store. A wait
        // for an entry's lock while it holds another entry's is not told apart from holding, so the look ends well
        // within the wait's bound whatever it sees: a call that has not reached its wait by then answers all the same.
        const auto look_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < look_until && !testkit::waits_for_a_lock(::getpid()) &&
               !p.credentials->wait_for_held_calls(2, std::chrono::milliseconds(1))) {}
        p.credentials->release();

        auto beside_future = beside_answer.get_future();
        ASSERT_EQ(held_future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        ASSERT_EQ(beside_future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        const Answer held = held_future.get();
        const Answer beside = beside_future.get();
        EXPECT_TRUE(held.ok) << row.command << ": " << held.text;
        EXPECT_TRUE(beside.ok) << row.beside << ": " << beside.text;
        for (const std::string_view busy : {said::vault_busy, said::keys_busy, said::book_busy}) {
            EXPECT_NE(held.text, busy);
            EXPECT_NE(beside.text, busy);
        }
    }
}

}  // namespace
}  // namespace pellora::commands
