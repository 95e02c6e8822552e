// Two launchers of one user on one data folder, each a real process with the user's one credential store (the
// gnome-keyring that with-keyring starts), saving and deleting the same entry at once. One of them is held at a
// call to the credential store in the middle of its change (none is made under the book's lock file) while the
// other makes its own: afterwards the entry's password is in exactly the store its record names, with the bytes
// the last change to write the book gave it. One held launcher is killed there instead: the record then names a
// store that holds the password, even once another launcher's unlock has cleared the vault of the passwords no entry
// keeps there.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "book/book_file.hpp"
#include "book/owed_passwords.hpp"
#include "cred/credential_store.hpp"
#include "cred/credentials.hpp"
#include "json/writer.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "testkit/keyring.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"
#include "testkit/unlocked_vault.hpp"
#include "transfer/export_file.hpp"
#include "vault/vault.hpp"

namespace {

using namespace pellora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string master = "the master password of these tests";

book::Store store_named(const std::string& word) {
    return word == "vault" ? book::Store::vault : word == "credman" ? book::Store::credman : book::Store::none;
}
std::string entry_json(const std::string& id, const std::string& name, const std::string& store) {
    return book::write_entry(book::Entry{id, name, "10.0.0.1", "admin", store_named(store), ""});
}
std::string save_args(const std::string& id, const std::string& name, const std::string& store,
                      const std::string& password = "null") {
    return R"({"req":{"entry":)" + entry_json(id, name, store) + R"(,"password":)" + password + "}}";
}
std::string delete_args(const std::string& id) { return R"({"id":")" + id + R"("})"; }

// The one entry every race is about.
const std::string id = "00000000000000e1";

struct Launcher {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
    std::string said() const { return fs::exists(out) ? testkit::read_file(out) : ""; }
    std::size_t lines() const {
        const std::string text = said();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

struct Folder {
    testkit::TempDir dir;
    fs::path data = dir / "data";
    fs::path resume = dir / "resume";
    vault::Vault vault;  // the test's own unlocked copy, to read and fill vault.json with
    std::unique_ptr<cred::CredentialStore> keyring = cred::make_secret_service_store();

    Folder() : vault(make(data)) {}
    static vault::Vault make(const fs::path& data) { return vault::created_for_tests(data, master); }

    // The book holding the entries, each one's password kept in the store it names and nowhere else.
    void plant(const std::vector<book::Entry>& entries, const std::function<std::string(int)>& password) {
        testkit::write_file(data / "addressbook.json", book::book_text(entries, {}));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const book::Entry& e = entries[i];
            auto record = std::get<cred::CredentialRecord>(cred::credential_entry(e.id));
            (void)cred::credential_delete(*keyring, record);
            if (e.store == book::Store::credman) {
                ASSERT_FALSE(cred::credential_write(*keyring, record, password(static_cast<int>(i))));
            }
            if (e.store == book::Store::vault)
                vault.secrets.insert_or_assign(e.id, cred::Secret(password(static_cast<int>(i))));
        }
        ASSERT_TRUE(vault::seal_vault(vault));
    }
    void plant(const std::string& id, const std::string& store, const std::string& password) {
        plant({book::Entry{id, "Planted", "10.0.0.1", "admin", store_named(store), ""}}, [&](int) { return password; });
    }

    // With `unlock` false, the launcher leaves its vault locked.
    // `let_go` is the file whose making lets a held launcher go on (the folder's own `resume` when empty).
    Launcher start(const std::string& name, const std::string& pause, const std::vector<std::string>& calls,
                   bool unlock = true, const fs::path& let_go = {}) {
        Launcher launcher{-1, dir / (name + ".out"), dir / (name + ".err")};
        std::vector<std::string> args{data.string(), unlock ? master : "-", pause,
                                      (let_go.empty() ? resume : let_go).string()};
        args.insert(args.end(), calls.begin(), calls.end());
        launcher.pid = testkit::start_program(SAVE_WORKER, args, launcher.err, launcher.out);
        return launcher;
    }
    // Waits until the launcher has said `lines` lines, or waits for a lock file, or ended, or two minutes passed
    // (each unlock derives the vault's key first). True when it got there in time.
    static bool wait_until(const Launcher& l, std::size_t lines, bool or_waiting_for_a_lock = false) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (l.lines() < lines) {
            if (or_waiting_for_a_lock && testkit::waits_for_a_lock(l.pid)) return true;
            if (std::chrono::steady_clock::now() > until || ::waitpid(l.pid, nullptr, WNOHANG) == l.pid) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::vector<book::Entry> entries() {
        auto book = book::read_book(data / "addressbook.json");
        EXPECT_TRUE(book) << book.error();
        return book ? book::clone_entries(book->entries) : std::vector<book::Entry>{};
    }
    std::string in_keyring(const std::string& id) {
        auto read = cred::read_entry_password(*keyring, id);
        if (read.error) return "failed: " + *read.error;
        return read.password ? read.password->text() : "(none)";
    }
    std::string in_vault(const std::string& id) {
        auto now = vault::reload_vault(vault);
        if (!now) return "failed: " + now.error();
        if (!*now) return "(no file)";
        auto found = (*now)->find(id);
        return found == (*now)->end() ? "(none)" : found->second.text();
    }
};

// A call: its command and its arguments.
using Calls = std::vector<std::string>;

// Where the entry is afterwards: its name and store in the book, and what each store holds for it.
struct After {
    const char* name;
    const char* store;
    const char* keyring;
    const char* vault;
};

struct Race {
    const char* name;
    const char* store;  // where the entry keeps "p0" before
    const char* pause;  // the credential-store call that holds launcher A in the middle of its change
    Calls a;            // A's calls
    Calls b;            // B's calls, made while A is held
    bool kill_a;        // A is killed where it is held, instead of let go on
    After after;
};

void PrintTo(const Race& race, std::ostream* out) { *out << race.name; }

class SaveRaces : public ::testing::TestWithParam<Race> {};

TEST_P(SaveRaces, ThePasswordEndsInExactlyTheStoreItsEntryNames) {
    const Race& race = GetParam();
    Folder folder;
    folder.plant(id, race.store, "p0");

    Launcher a = folder.start("a", race.pause, race.a);
    ASSERT_TRUE(Folder::wait_until(a, 2)) << a.said() << testkit::read_file(a.err);
    ASSERT_EQ(a.said(), "unlocked\npaused\n");
    // A, held at its credential-store call, holds the entry's lock: B's change of the same entry waits for it (or
    // B, with no change to make, has answered), and lands after A's on the book as A left it.
    Launcher b = folder.start("b", "none", race.b);
    ASSERT_TRUE(Folder::wait_until(b, 1 + race.b.size() / 2, true)) << b.said() << testkit::read_file(b.err);
    if (race.kill_a) {
        ::kill(a.pid, SIGKILL);
        testkit::wait_for(a.pid);
    } else {
        testkit::write_file(folder.resume, "");
        const int status = testkit::wait_for(a.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(a.err);
        EXPECT_EQ(a.said().find("refused"), std::string::npos) << a.said();
    }
    const int status = testkit::wait_for(b.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(b.err);
    EXPECT_EQ(b.lines(), 1 + race.b.size() / 2) << b.said();
    EXPECT_EQ(b.said().find("refused"), std::string::npos) << b.said();

    const auto entries = folder.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, race.after.name);
    EXPECT_EQ(std::string(book::store_word(entries[0].store)), race.after.store);
    EXPECT_EQ(folder.in_keyring(entries[0].id), race.after.keyring);
    EXPECT_EQ(folder.in_vault(entries[0].id), race.after.vault);
    EXPECT_EQ(entries[0].id, id) << "the entry's id changed";
}

const Calls move_into_vault = {"book_save", save_args(id, "Planted", "vault")};
const Calls move_out_of_vault = {"book_save", save_args(id, "Planted", "credman")};

// A is held at a credential-store call of its change, under the entry's lock: B's change of the entry waits for
// that lock and lands after A's, on the book as A left it (where A is killed, as the kill left it).
const Race races[] = {
    {"a_move_into_the_vault_against_a_rename_keeping_the_credential_store", "credman", "read:1", move_into_vault,
     Calls{"book_save", save_args(id, "Renamed", "credman")}, false, After{"Renamed", "credman", "p0", "(none)"}},
    {"a_move_out_of_the_vault_against_a_rename_keeping_the_vault", "vault", "write:1", move_out_of_vault,
     Calls{"book_save", save_args(id, "Renamed", "vault")}, false, After{"Renamed", "vault", "(none)", "p0"}},
    {"a_new_password_against_a_move_into_the_vault", "credman", "write:1",
     Calls{"book_save", save_args(id, "Planted", "credman", R"("p1")")},
     Calls{"book_save", save_args(id, "Moved", "vault")}, false, After{"Moved", "vault", "(none)", "p1"}},
    // B brings the entry back, under the same id, once A's delete has ended.
    {"a_delete_against_a_save_with_a_new_password", "credman", "remove:1", Calls{"book_delete", delete_args(id)},
     Calls{"book_save", save_args(id, "Saved again", "credman", R"("p1")")}, false,
     After{"Saved again", "credman", "p1", "(none)"}},
    {"a_move_into_the_vault_killed_while_another_renames", "credman", "read:1", move_into_vault,
     Calls{"book_save", save_args(id, "Renamed", "credman")}, true, After{"Renamed", "credman", "p0", "(none)"}},
    // B only unlocks: the unlock clears the vault of the passwords that no entry keeps there.
    {"a_move_out_of_the_vault_killed_before_another_unlocks", "vault", "write:1", move_out_of_vault, Calls{}, true,
     After{"Planted", "vault", "(none)", "p0"}},
};

INSTANTIATE_TEST_SUITE_P(TwoLaunchers, SaveRaces, ::testing::ValuesIn(races),
                         [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.name); });

// Launcher A's change owes the removal of the entry's keyring item, and is held at that removal, after the book's
// lock file is let go and under the entry's lock. Launcher B's change of the same entry, which puts a password in
// the keyring under the same id, waits for that lock: A's removal lands before B's put, never after it. Once a third
// launcher has opened the keyring, every entry's password is in the store it names, the keyring holds no item that
// no entry keeps there, and no record is left beside the book.
struct Overtaken {
    const char* name;
    Calls a;      // held at its first removal from the keyring
    Calls b;      // asked while A is held
    After saved;  // the entry named after.name as B's save leaves it
};
void PrintTo(const Overtaken& race, std::ostream* out) { *out << race.name; }

class RemovalOvertakes : public ::testing::TestWithParam<Overtaken> {};

TEST_P(RemovalOvertakes, AChangeOfTheEntryWaitsForAnotherLaunchersRemovalAndLandsAfterIt) {
    const Overtaken& race = GetParam();
    Folder folder;
    folder.plant(id, "credman", "p0");
    const fs::path let_a = folder.dir / "let-a";
    Launcher a = folder.start("a", "remove:1", race.a, true, let_a);
    ASSERT_TRUE(Folder::wait_until(a, 2)) << a.said() << testkit::read_file(a.err);
    ASSERT_EQ(a.said(), "unlocked\npaused\n");

    Launcher b = folder.start("b", "none", race.b);
    // B waits for the entry's lock that A holds, its put not made.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!testkit::waits_for_a_lock(b.pid)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << b.said();
        ASSERT_LT(b.lines(), 2u) << b.said();
        std::this_thread::sleep_for(1ms);
    }
    testkit::write_file(let_a, "");
    testkit::wait_for(a.pid);
    EXPECT_EQ(a.said().find("refused"), std::string::npos) << a.said();
    const int status = testkit::wait_for(b.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(b.err);
    const std::string b_said = b.said();
    EXPECT_EQ(b_said.find("refused"), std::string::npos) << b_said;

    // A third launcher opens the keyring: what is owed is made.
    Launcher c = folder.start("c", "none", {"book_save", save_args("", "Other", "credman", R"("q")")});
    EXPECT_EQ(testkit::wait_for(c.pid), 0) << testkit::read_file(c.err);

    const After& after = race.saved;
    std::set<std::string> kept_in_keyring;
    bool found = false;
    for (const book::Entry& e : folder.entries()) {
        if (e.store == book::Store::credman) kept_in_keyring.insert(e.id);
        EXPECT_NE(folder.in_keyring(e.id).substr(0, 7), "failed:");
        if (e.name != std::string(after.name)) continue;
        found = true;
        EXPECT_EQ(e.id, id);
        EXPECT_EQ(std::string(book::store_word(e.store)), after.store);
        EXPECT_EQ(folder.in_keyring(e.id), after.keyring) << b_said;
        EXPECT_EQ(folder.in_vault(e.id), after.vault) << b_said;
    }
    EXPECT_TRUE(found) << b_said;
    std::set<std::string> items;
    for (const std::string& target : testkit::keyring_targets()) items.insert(target);
    std::set<std::string> named;
    for (const std::string& kept : kept_in_keyring)
        named.insert(std::get<cred::CredentialRecord>(cred::credential_entry(kept)).target);
    EXPECT_EQ(items, named) << b_said;
    for (const auto& file : fs::directory_iterator(folder.data))
        EXPECT_EQ(file.path().filename().string().rfind("addressbook.owed", 0), std::string::npos) << file.path();
}

const Overtaken overtaken[] = {
    // A deletes the entry; B, whose page still shows it, saves it again with a password: it comes back, same id.
    {"a_delete_against_a_save_of_the_deleted_entry",
     {"book_delete", delete_args(id)},
     {"book_save", save_args(id, "Saved again", "credman", R"("p1")")},
     After{"Saved again", "credman", "p1", "(none)"}},
    // A stops keeping the password; B keeps a new one in the keyring again.
    {"a_move_to_nowhere_against_a_move_back_with_a_password",
     {"book_save", save_args(id, "Nowhere", "none")},
     {"book_save", save_args(id, "Back", "credman", R"("p1")")},
     After{"Back", "credman", "p1", "(none)"}},
    // A moves the password into the vault; B moves it back into the keyring.
    {"a_move_into_the_vault_against_a_move_back",
     {"book_save", save_args(id, "Vault", "vault")},
     {"book_save", save_args(id, "Back", "credman")},
     After{"Back", "credman", "p0", "(none)"}},
};

INSTANTIATE_TEST_SUITE_P(TwoLaunchers, RemovalOvertakes, ::testing::ValuesIn(overtaken),
                         [](const ::testing::TestParamInfo<Overtaken>& info) { return std::string(info.param.name); });

// Every password the tests below give: the one planted, the one a save gives, the one a third launcher's gives.
const std::set<std::string> given_here = {"p0", "p1", "q"};

// Once a launcher has unlocked the vault and opened the keyring: every entry's password, one the tests gave, is in
// the store the entry names and in no other; the keyring holds no item, and the vault no password, that no entry
// keeps there; no record is left beside the book.
void expect_all_kept_and_nothing_left(Folder& folder, const std::string& context,
                                      const std::set<std::string>& given = given_here) {
    std::set<std::string> named;
    std::set<std::string> in_vault;
    for (const book::Entry& e : folder.entries()) {
        const std::string keyring = folder.in_keyring(e.id);
        const std::string vault = folder.in_vault(e.id);
        const std::string where = e.id + " " + e.name + " " + std::string(book::store_word(e.store));
        if (e.store == book::Store::credman) {
            named.insert(std::get<cred::CredentialRecord>(cred::credential_entry(e.id)).target);
            EXPECT_TRUE(given.contains(keyring)) << where << " keyring: " << keyring << context;
        }
        if (e.store == book::Store::vault) {
            in_vault.insert(e.id);
            EXPECT_TRUE(given.contains(vault)) << where << " vault: " << vault << context;
        }
    }
    EXPECT_EQ(testkit::keyring_targets(), named) << context;
    auto now = vault::reload_vault(folder.vault);
    ASSERT_TRUE(now && *now);
    std::set<std::string> sealed;
    for (const auto& [kept, password] : **now) sealed.insert(kept);
    EXPECT_EQ(sealed, in_vault) << context;
    for (const auto& file : fs::directory_iterator(folder.data))
        EXPECT_EQ(file.path().filename().string().rfind("addressbook.owed", 0), std::string::npos)
            << file.path() << context;
}

// Launcher A killed at each of the credential-store calls of each road of a save and of a delete, or killed while
// it waits for the book's lock file that the test keeps: at its first reading of the book, or past its put, before
// its book is written. A later
// launcher unlocks the vault and opens the keyring: nothing is lost, nothing is left.
struct Killed {
    const char* name;
    const char* store;  // where the entry keeps "p0" before
    Calls a;
    const char* at;      // "<read|write|remove>:<n>"; "lock": waiting for the book's lock file; "lock:<call>": past it
    bool stray = false;  // an item under the id that the entry does not keep there (another program's, or left)
};
void PrintTo(const Killed& row, std::ostream* out) { *out << row.name; }

class KilledMidway : public ::testing::TestWithParam<Killed> {};

TEST_P(KilledMidway, ALaterLauncherFindsEveryPasswordAndNothingLeft) {
    const Killed& row = GetParam();
    Folder folder;
    folder.plant(id, row.store, "p0");
    if (row.stray) {
        ASSERT_FALSE(cred::credential_write(*folder.keyring,
                                            std::get<cred::CredentialRecord>(cred::credential_entry(id)), "stray"));
    }
    const std::string at = row.at;
    const bool at_lock = at == "lock";
    // "lock:<call>": held at that call first, then let go on while the test keeps the book's lock file, so that
    // A is killed past that call, waiting for the lock file to write its book.
    const bool past_call = at.starts_with("lock:");
    std::optional<store::LockFile> kept;
    auto keep_the_book = [&] {
        auto held = store::try_lock(store::store_lock_path(folder.data / "addressbook.json"));
        ASSERT_TRUE(held && *held);
        kept = std::move(*held);
    };
    if (at_lock) keep_the_book();
    Launcher a = folder.start("a", at_lock ? "none" : past_call ? at.substr(5) : at, row.a);
    if (past_call) {
        ASSERT_TRUE(Folder::wait_until(a, 2)) << a.said() << testkit::read_file(a.err);
        ASSERT_EQ(a.said(), "unlocked\npaused\n");
        keep_the_book();
        testkit::write_file(folder.resume, "");
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!testkit::waits_for_a_lock(a.pid)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << a.said() << testkit::read_file(a.err);
            ASSERT_LT(a.lines(), 3u) << a.said();
            std::this_thread::sleep_for(1ms);
        }
    } else if (at_lock) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        // Past its vault's unlock ("unlocked" said), A's command waits for the lock file the test keeps.
        while (a.lines() == 0 || !testkit::waits_for_a_lock(a.pid)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << a.said() << testkit::read_file(a.err);
            ASSERT_LT(a.lines(), 2u) << a.said();
            std::this_thread::sleep_for(1ms);
        }
    } else {
        ASSERT_TRUE(Folder::wait_until(a, 2)) << a.said() << testkit::read_file(a.err);
        ASSERT_EQ(a.said(), "unlocked\npaused\n");
    }
    ::kill(a.pid, SIGKILL);
    testkit::wait_for(a.pid);
    kept.reset();

    Launcher c = folder.start("c", "none", {"book_save", save_args("", "Other", "credman", R"("q")")});
    EXPECT_EQ(testkit::wait_for(c.pid), 0) << testkit::read_file(c.err);
    EXPECT_EQ(c.said().find("refused"), std::string::npos) << c.said();
    // An item the entry does not keep there goes once the book names the entry kept nowhere, never before: a save
    // killed before its book was written leaves it as it was.
    if (row.stray) {
        for (const book::Entry& e : folder.entries()) {
            if (e.id != id || e.name != "Planted") continue;
            EXPECT_EQ(folder.in_keyring(id), "stray") << e.name;
            (void)cred::credential_delete(*folder.keyring,
                                          std::get<cred::CredentialRecord>(cred::credential_entry(id)));
        }
    }
    expect_all_kept_and_nothing_left(folder, "\nA said: " + a.said());
    // The entry A changed is still there, but where A deleted it.
    bool there = false;
    for (const book::Entry& e : folder.entries()) there |= e.id == id;
    if (row.a[0] != "book_delete") { EXPECT_TRUE(there); }
}

const Calls new_entry = {"book_save", save_args("", "New", "credman", R"("p1")")};
const Calls new_password = {"book_save", save_args(id, "Planted", "credman", R"("p1")")};
const Calls to_nowhere = {"book_save", save_args(id, "Planted", "none")};
const Calls deleted = {"book_delete", delete_args(id)};
const Calls renamed_nowhere = {"book_save", save_args(id, "Renamed", "none")};

const Killed killed[] = {
    {"new_entry_at_its_put", "credman", new_entry, "write:1"},
    {"new_entry_past_its_put", "credman", new_entry, "lock:write:1"},
    {"new_password_at_its_read", "credman", new_password, "read:1"},
    {"new_password_at_its_put", "credman", new_password, "write:1"},
    {"new_password_past_its_put", "credman", new_password, "lock:write:1"},
    {"into_the_vault_at_its_read", "credman", move_into_vault, "read:1"},
    {"into_the_vault_before_its_lock_file", "credman", move_into_vault, "lock"},
    {"into_the_vault_at_its_removal", "credman", move_into_vault, "remove:1"},
    {"out_of_the_vault_at_its_read", "vault", move_out_of_vault, "read:1"},
    {"out_of_the_vault_at_its_put", "vault", move_out_of_vault, "write:1"},
    {"out_of_the_vault_past_its_put", "vault", move_out_of_vault, "lock:write:1"},
    {"to_nowhere_before_its_lock_file", "credman", to_nowhere, "lock"},
    {"to_nowhere_at_its_removal", "credman", to_nowhere, "remove:1"},
    {"nowhere_to_the_keyring_at_its_put",
     "none",
     {"book_save", save_args(id, "Planted", "credman", R"("p1")")},
     "write:1"},
    {"nowhere_to_the_keyring_past_its_put",
     "none",
     {"book_save", save_args(id, "Planted", "credman", R"("p1")")},
     "lock:write:1"},
    {"delete_before_its_lock_file", "credman", deleted, "lock"},
    {"delete_at_its_removal", "credman", deleted, "remove:1"},
    // A save kept nowhere looks for an item under the id and removes it: killed at the look or at the removal.
    {"kept_nowhere_renamed_at_its_look", "none", renamed_nowhere, "read:1", true},
    {"kept_nowhere_renamed_at_its_removal", "none", renamed_nowhere, "remove:1", true},
    {"out_of_the_vault_to_nowhere_at_its_look", "vault", renamed_nowhere, "read:1", true},
    {"out_of_the_vault_to_nowhere_at_its_removal", "vault", renamed_nowhere, "remove:1", true},
};

INSTANTIATE_TEST_SUITE_P(OneLauncher, KilledMidway, ::testing::ValuesIn(killed),
                         [](const ::testing::TestParamInfo<Killed>& info) { return std::string(info.param.name); });

// Launcher A held where it asks for the credential store's unlock and nobody answers, or held in the middle of a
// change under the address book's lock file: launcher B's every command answers all the same (done, refused by
// the keyring that stays locked, or refused as busy once its wait for the lock file reaches its limit), and B
// ends. A is never let go on while B works, so no verdict hangs on the machine's speed.
const std::string kept_nowhere = "00000000000000a1";
const std::string kept_in_keyring = "00000000000000a2";
const std::string kept_in_vault = "00000000000000a3";
const std::string keyring_refused =
    "refused: Credential Manager: Couldn't access platform secure storage: the keyring that holds it stayed locked";

// The calls that import an export of two entries kept in the vault.
Calls import_of_vault_entries() {
    transfer::Payload payload;
    for (const char* imported : {"00000000000000b1", "00000000000000b2"}) {
        payload.entries.push_back(
            book::Entry{imported, "Imported", std::string("10.0.1.") + imported[15], "admin", book::Store::vault, ""});
        payload.passwords.emplace(imported, cred::Secret("imported"));
    }
    const std::string pass = "the passphrase of this export";
    auto text = transfer::seal_export(payload, pass, sealed::system_random());
    EXPECT_TRUE(text) << text.error();
    json::Writer preview;
    preview.begin_object().member("text", text ? *text : "").member("passphrase", pass).end_object();
    return {"book_import_preview", preview.take(), "book_import_apply", R"({"choices":{}})"};
}

struct Held {
    const char* name;
    Calls b;                            // B's calls, made while A is held
    std::vector<std::string> answered;  // B's answers, each from its start (a prompt left unanswered)
    bool record;                        // a killed import's record of a credential-store entry lies beside the book
};

// The book A and B start from: one entry kept in each place; the keyring then locked, as the system locks it.
void plant_three(Folder& folder) {
    folder.plant({book::Entry{kept_nowhere, "Nowhere", "10.0.0.1", "admin", book::Store::none, ""},
                  book::Entry{kept_in_keyring, "Keyring", "10.0.0.2", "admin", book::Store::credman, ""},
                  book::Entry{kept_in_vault, "Vault", "10.0.0.3", "admin", book::Store::vault, ""}},
                 [](int i) { return "p" + std::to_string(i); });
}

// What is left beside the book by an import killed while it kept a password in the keyring: its record, under a
// lock no process holds, naming an entry whose item the keyring holds.
fs::path plant_killed_import_record(Folder& folder) {
    const std::string left = "00000000000000c1";
    auto record = std::get<cred::CredentialRecord>(cred::credential_entry(left));
    EXPECT_FALSE(cred::credential_write(*folder.keyring, record, "left"));
    const fs::path file = folder.data / "addressbook.owed.999999999.00000000000000c1";
    testkit::write_file(file, "{\"folder\":\"" + book::folder_identity(folder.data / "addressbook.json") +
                                  "\"}\n{\"id\":\"" + left + "\"}\n");
    return file;
}

const Held held[] = {
    {"a_new_entry_kept_nowhere", {"book_save", save_args("", "New", "none")}, {"{\"id\":*"}, false},
    // A save kept nowhere removes any item of the id, so it opens the keyring as well.
    {"an_entry_kept_nowhere", {"book_save", save_args(kept_nowhere, "Renamed", "none")}, {keyring_refused}, false},
    {"an_entry_kept_in_the_keyring",
     {"book_save", save_args(kept_in_keyring, "Renamed", "credman")},
     {keyring_refused},
     false},
    {"a_new_password_in_the_keyring",
     {"book_save", save_args(kept_in_keyring, "Keyring", "credman", R"("p9")")},
     {keyring_refused},
     false},
    {"an_entry_kept_in_the_vault", {"book_save", save_args(kept_in_vault, "Renamed", "vault")}, {"{\"id\":*"}, false},
    {"a_delete_of_an_entry_kept_nowhere", {"book_delete", delete_args(kept_nowhere)}, {"null"}, false},
    {"a_delete_of_an_entry_kept_in_the_keyring",
     {"book_delete", delete_args(kept_in_keyring)},
     {keyring_refused},
     false},
    {"a_workspace_save",
     {"workspace_save", R"({"workspace":{"id":"","name":"W","entries":[]}})"},
     {"{\"id\":*"},
     false},
    {"a_vault_unlock", {"vault_unlock", R"({"master":")" + master + R"("})"}, {"null"}, false},
    {"an_import_of_vault_entries", import_of_vault_entries(), {"{\"items\":*", "{\"written\":2*"}, false},
    {"an_import_beside_a_killed_imports_record", import_of_vault_entries(), {"{\"items\":*", "{\"written\":2*"}, true},
};

// Each row in a data folder of its own, all on one keyring locked once every folder is planted (nothing here
// can unlock it again): the rows change nothing in it.
TEST(HeldPrompt, AnotherLauncherAnswersEveryCommandWhileAPromptWaits) {
    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<fs::path> records;
    for (const Held& row : held) {
        folders.push_back(std::make_unique<Folder>());
        plant_three(*folders.back());
        records.push_back(row.record ? plant_killed_import_record(*folders.back()) : fs::path());
    }
    const auto items = testkit::keyring_targets();
    testkit::lock_default_collection();

    for (std::size_t r = 0; r < std::size(held); ++r) {
        const Held& row = held[r];
        Folder& folder = *folders[r];
        SCOPED_TRACE(row.name);
        // A asks for the unlock before anything else; its vault is not needed to get there.
        Launcher a =
            folder.start("a", "unlock:1", {"book_save", save_args(kept_in_keyring, "Keyring", "vault")}, false);
        ASSERT_TRUE(Folder::wait_until(a, 1)) << a.said() << testkit::read_file(a.err);
        ASSERT_EQ(a.said(), "paused\n");
        Launcher b = folder.start("b", "none", row.b);
        const int status = testkit::wait_for(b.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(b.err);
        std::string expected = "unlocked\n";
        for (const std::string& answer : row.answered) expected += answer + "\n";
        std::string said = b.said();
        // An answer that is an entry or a plan is known by its start.
        for (const std::string& answer : row.answered)
            if (answer.back() == '*') {
                const std::size_t at = said.find(answer.substr(0, answer.size() - 1));
                if (at != std::string::npos) said.replace(at, said.find('\n', at) - at, answer);
            }
        EXPECT_EQ(said, expected);
        ::kill(a.pid, SIGKILL);
        testkit::wait_for(a.pid);

        // The keyring lost nothing; the record of the killed import waits for a keyring that lets its item go.
        EXPECT_EQ(testkit::keyring_targets(), items);
        if (row.record) { EXPECT_TRUE(fs::exists(records[r])); }
        bool keyring_entry_kept = false;
        for (const book::Entry& e : folder.entries())
            keyring_entry_kept |= e.id == kept_in_keyring && e.store == book::Store::credman && e.name == "Keyring";
        EXPECT_TRUE(keyring_entry_kept);
    }
}

// The same, with the keyring's own prompt on a display and nobody answering it. A's save of a password kept in the
// keyring opens the keyring first, before any lock; the keyring as A finds it is either locked (the system's
// unlock prompt) or without a default collection, no login keyring made yet (the keyring asks for the new
// keyring's password). Meanwhile the changes that need no keyring answer done, whether another launcher makes
// them or A itself while its first save waits; the book is held by no lock file, so a third launcher's save
// answers too; the prompt still stands; and closing A ends it. The keyring is left as it was: nothing was made
// in it without the person.
enum class KeyringState { locked, no_default_collection };
enum class Caller { another_launcher, the_same_launcher };

// An X display of this case's own on which the keyring's prompts open: the system prompter that the session bus
// starts for the keyring is given it. Its sockets and compiled keymaps go in folders of this case's own (it runs
// in a mount namespace of its own), as other runs on this machine take the same display numbers.
class PromptDisplay {
public:
    void start(const fs::path& dir) {
        // Never over the machine's own folders.
        ASSERT_NE(std::getenv("PELLORA_OWN_X_FOLDERS"), nullptr) << "run in a mount namespace of its own";
        for (const char* folder : {"/tmp/.X11-unix", "/var/lib/xkb"}) {
            fs::create_directories(folder);
            ASSERT_EQ(::mount("prompt-display", folder, "tmpfs", 0, "mode=1777"), 0) << folder;
        }
        const fs::path number = dir / "display";
        xvfb_ =
            testkit::start_program("/usr/bin/Xvfb",
                                   {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"},
                                   dir / "xvfb.err", number);
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (testkit::read_file(number).find('\n') == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "Xvfb did not start";
            ASSERT_NE(::waitpid(xvfb_, nullptr, WNOHANG), xvfb_) << testkit::read_file(dir / "xvfb.err");
            std::this_thread::sleep_for(10ms);
        }
        std::string text = testkit::read_file(number);
        name_ = ":" + text.substr(0, text.find('\n'));
        ASSERT_EQ(std::system(("dbus-update-activation-environment DISPLAY=" + name_).c_str()), 0);
    }
    ~PromptDisplay() {
        if (xvfb_ <= 0) return;
        ::kill(xvfb_, SIGTERM);
        testkit::wait_for(xvfb_);
    }
    // What the command given says about the display.
    std::string ask(const std::string& command) const {
        FILE* said = ::popen(("DISPLAY=" + name_ + " " + command + " 2>/dev/null").c_str(), "r");
        if (!said) return "";
        std::string text;
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, said)) text.append(chunk, n);
        ::pclose(said);
        return text;
    }
    // The windows on the display.
    std::string windows() const { return ask("xwininfo -root -children"); }
    // The keyring's prompts shown on the display: the prompter's windows that are mapped (an unlock prompt is
    // titled, a new keyring's password prompt is not).
    int prompts() const {
        const std::string ids = ask("xdotool search --onlyvisible --class gcr-prompter");
        return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
    }
    // True once a prompt is up, within two minutes (the prompter is started on the first prompt).
    bool wait_for_prompt() const {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (prompts() == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    pid_t xvfb_ = -1;
    std::string name_;
};

// The default collection, or none (with the keyring's own service, which may prompt: never asked to here).
SecretCollection* default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    if (error) g_error_free(error);
    if (!service) return nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    EXPECT_EQ(error, nullptr) << error->message;
    if (error) g_error_free(error);
    return collection;
}

bool has_default_collection() {
    SecretCollection* collection = default_collection();
    if (collection) g_object_unref(collection);
    return collection != nullptr;
}

// Deletes the login keyring, the default collection, with what it holds: as a keyring where none was made yet.
void remove_default_collection() {
    SecretCollection* collection = default_collection();
    ASSERT_NE(collection, nullptr);
    GError* error = nullptr;
    secret_collection_delete_sync(collection, nullptr, &error);
    g_object_unref(collection);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_FALSE(has_default_collection());
}

// The answers said, each entry known by its start.
std::string answer_shapes(const std::string& said) {
    return std::regex_replace(said, std::regex(R"(^\{"id":.*$)", std::regex::multiline), R"({"id":*)");
}

class HeldRealPrompt : public ::testing::TestWithParam<std::tuple<KeyringState, Caller>> {};

TEST_P(HeldRealPrompt, EveryChangeWithoutTheKeyringAnswersAndTheLauncherEndsWhenClosed) {
    const auto [state, caller] = GetParam();
    Folder folder;
    plant_three(folder);
    if (state == KeyringState::locked) {
        ASSERT_NO_FATAL_FAILURE(testkit::lock_default_collection());
    } else {
        ASSERT_NO_FATAL_FAILURE(remove_default_collection());
    }
    const auto items = testkit::keyring_targets();
    PromptDisplay display;
    ASSERT_NO_FATAL_FAILURE(display.start(folder.dir.path()));

    const Calls others = {"book_save", save_args(kept_in_vault, "Renamed", "vault"), "workspace_save",
                          R"({"workspace":{"id":"","name":"W","entries":[]}})"};
    const std::string done = "{\"id\":*\n{\"id\":*\n";
    Calls a_calls = {"book_save", save_args(kept_in_keyring, "Keyring", "credman", R"("p9")")};
    if (caller == Caller::the_same_launcher) a_calls.insert(a_calls.end(), others.begin(), others.end());
    Launcher a = folder.start("a", "apart", a_calls);
    ASSERT_TRUE(Folder::wait_until(a, 1)) << a.said() << testkit::read_file(a.err);
    ASSERT_TRUE(display.wait_for_prompt()) << a.said() << testkit::read_file(a.err) << display.windows();
    ASSERT_EQ(a.said(), "unlocked\n");

    if (caller == Caller::the_same_launcher) {
        testkit::write_file(folder.resume, "");
        ASSERT_TRUE(Folder::wait_until(a, 3)) << a.said() << testkit::read_file(a.err);
        EXPECT_EQ(answer_shapes(a.said()), "unlocked\n" + done);
    } else {
        Launcher b = folder.start("b", "none", others);
        const int status = testkit::wait_for(b.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(b.err);
        EXPECT_EQ(answer_shapes(b.said()), "unlocked\n" + done);
    }
    // No lock file is held: another launcher's save lands.
    Launcher c = folder.start("c", "none", {"book_save", save_args("", "New", "none")});
    int status = testkit::wait_for(c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(c.err);
    EXPECT_EQ(answer_shapes(c.said()), "unlocked\n{\"id\":*\n");
    // The prompt stood all along: A's first save is still waiting on it.
    EXPECT_GT(display.prompts(), 0);
    EXPECT_EQ(a.said().find("first:"), std::string::npos) << a.said();

    // Closed while its prompt stands, A ends.
    testkit::write_file(folder.resume, "");
    testkit::write_file(folder.resume.string() + ".close", "");
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (::waitpid(a.pid, &status, WNOHANG) != a.pid) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "A did not end when closed: " << a.said();
            ::kill(a.pid, SIGKILL);
            testkit::wait_for(a.pid);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(a.err);
    const std::string said = a.said();
    EXPECT_EQ(said.substr(said.rfind('\n', said.size() - 2) + 1), "ended\n") << said;

    std::vector<std::string> names;
    for (const book::Entry& e : folder.entries())
        names.push_back(e.name + " " + std::string(book::store_word(e.store)));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Keyring credman", "New none", "Nowhere none", "Renamed vault"}));
    EXPECT_EQ(testkit::keyring_targets(), items);
    EXPECT_EQ(has_default_collection(), state == KeyringState::locked);
}

std::string prompt_case_name(const ::testing::TestParamInfo<HeldRealPrompt::ParamType>& info) {
    const bool locked = std::get<KeyringState>(info.param) == KeyringState::locked;
    const bool another = std::get<Caller>(info.param) == Caller::another_launcher;
    return std::string(locked ? "locked" : "no_default_collection") +
           (another ? "_another_launcher" : "_the_same_launcher");
}

INSTANTIATE_TEST_SUITE_P(TwoLaunchers, HeldRealPrompt,
                         ::testing::Combine(::testing::Values(KeyringState::locked,
                                                              KeyringState::no_default_collection),
                                            ::testing::Values(Caller::another_launcher, Caller::the_same_launcher)),
                         prompt_case_name);

// Files beside the book under a record's name that no launcher made: a FIFO, a folder, a link to a record, a record
// far larger than any (its first lines naming the entry), and a record naming the entry that a live process holds
// for ever (the test, here). Every save lands within its bound, held record or not (a change of the entry under
// way holds the entry's lock, not a record); once the holder lets go, the record is made. The odd files are
// cleared, and nothing outside the folder is touched.
TEST(OddRecords, ASaveOfTheEntryEndsWithinItsBoundAndLosesNothing) {
    Folder folder;
    folder.plant(id, "credman", "p0");
    const std::string names_the_id =
        "{\"folder\":\"" + book::folder_identity(folder.data / "addressbook.json") + "\"}\n{\"id\":\"" + id + "\"}\n";
    const fs::path odd = folder.data / "addressbook.owed.1.";
    ASSERT_EQ(::mkfifo((odd.string() + "fifo").c_str(), 0600), 0);
    fs::create_directory(odd.string() + "folder");
    testkit::write_file(folder.dir / "elsewhere", names_the_id);
    fs::create_symlink(folder.dir / "elsewhere", odd.string() + "link");
    testkit::write_file(odd.string() + "huge", names_the_id);
    fs::resize_file(odd.string() + "huge", std::uintmax_t{20} << 30);
    testkit::write_file(odd.string() + "held", names_the_id);
    int held = ::open((odd.string() + "held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const auto run = [&](const std::string& name, const Calls& calls) {
        Launcher l = folder.start(name, "none", calls);
        EXPECT_EQ(testkit::wait_for(l.pid), 0) << testkit::read_file(l.err);
        return answer_shapes(l.said());
    };
    // A record another process holds is no change of the entry under way (that would hold the entry's lock): the save
    // does not wait for it.
    EXPECT_EQ(run("b1", {"book_save", save_args(id, "Planted", "credman", R"("p1")")}), "unlocked\n{\"id\":*\n");
    EXPECT_EQ(folder.in_keyring(id), "p1");
    EXPECT_EQ(run("b2", {"book_save", save_args(id, "Renamed", "credman")}), "unlocked\n{\"id\":*\n");
    ::close(held);
    EXPECT_EQ(run("b3", {"book_save", save_args(id, "Renamed", "credman", R"("p1")")}), "unlocked\n{\"id\":*\n");

    const auto entries = folder.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Renamed");
    EXPECT_EQ(folder.in_keyring(id), "p1");
    std::vector<std::string> left;
    for (const auto& file : fs::directory_iterator(folder.data))
        if (file.path().filename().string().starts_with("addressbook.owed")) left.push_back(file.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"addressbook.owed.1.folder"});
    EXPECT_EQ(testkit::read_file(folder.dir / "elsewhere"), names_the_id);
}

// A launcher that loaded the book before another launcher's import replaced the entry holds the entry's id, as
// its page and its router windows do; the import puts the file's entry in place of the one with that id, its
// password written over the entry's keyring item. Whatever that launcher does next with the id lands on the one
// entry: a rename (no password typed) keeps the imported password, a move takes it into the vault, a delete removes
// the entry and its password, and a router window's save after signing out again (the old id, the password just
// typed) updates it. Never a second entry of the device, never an entry without its password, never an item no
// entry names.
struct AfterImport {
    const char* name;
    Calls call;  // B's, with the id it held since before the import
    std::size_t entries;
    const char* entry_name;
    const char* store;
    const char* keyring;
    const char* vault;
};

TEST(AnotherLaunchersImport, ThePageAndWindowsThatHoldTheIdGoOnChangingTheOneEntry) {
    const std::string passphrase = "the passphrase of this export";
    transfer::Payload payload;
    payload.entries.push_back(book::Entry{id, "Imported", "10.0.0.1", "admin", book::Store::credman, ""});
    payload.passwords.emplace(id, cred::Secret("imported"));
    auto exported = transfer::seal_export(payload, passphrase, sealed::system_random());
    ASSERT_TRUE(exported) << exported.error();
    json::Writer preview;
    preview.begin_object().member("text", *exported).member("passphrase", passphrase).end_object();
    const std::string preview_args = preview.take();
    const std::string apply_args = R"({"choices":{")" + id + R"(":"replace"}})";

    const AfterImport rows[] = {
        {"a rename", {"book_save", save_args(id, "Renamed", "credman")}, 1, "Renamed", "credman", "imported", "(none)"},
        {"a move into the vault",
         {"book_save", save_args(id, "Imported", "vault")},
         1,
         "Imported",
         "vault",
         "(none)",
         "imported"},
        {"a delete", {"book_delete", delete_args(id)}, 0, "", "", "(none)", "(none)"},
        {"a save after signing out",
         {"book_save", save_args(id, "Planted", "credman", R"("typed")")},
         1,
         "Planted",
         "credman",
         "typed",
         "(none)"},
    };
    for (const AfterImport& row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        folder.plant(id, "credman", "p0");
        // B has the book loaded before the import, and stays open across it.
        Calls b_calls = {"book_list", "{}"};
        b_calls.insert(b_calls.end(), row.call.begin(), row.call.end());
        Launcher b = folder.start("b", "apart", b_calls);
        ASSERT_TRUE(Folder::wait_until(b, 2)) << b.said() << testkit::read_file(b.err);
        ASSERT_NE(b.said().find("first: {"), std::string::npos) << b.said();

        Launcher a = folder.start("a", "none", {"book_import_preview", preview_args, "book_import_apply", apply_args});
        EXPECT_EQ(testkit::wait_for(a.pid), 0) << testkit::read_file(a.err);
        ASSERT_NE(a.said().find(R"({"written":1,"kept":0,"same":0,"twice":0})"), std::string::npos) << a.said();
        auto imported = folder.entries();
        ASSERT_EQ(imported.size(), 1u);
        EXPECT_EQ(imported[0], (book::Entry{id, "Imported", "10.0.0.1", "admin", book::Store::credman, ""}));
        EXPECT_EQ(folder.in_keyring(id), "imported");

        testkit::write_file(folder.resume, "");
        ASSERT_TRUE(Folder::wait_until(b, 3)) << b.said() << testkit::read_file(b.err);
        testkit::write_file(folder.resume.string() + ".close", "");
        testkit::wait_for(b.pid);
        EXPECT_EQ(b.said().find("refused"), std::string::npos) << b.said();

        const auto after = folder.entries();
        ASSERT_EQ(after.size(), row.entries);
        if (row.entries != 0) {
            EXPECT_EQ(after[0].id, id);
            EXPECT_EQ(after[0].name, row.entry_name);
            EXPECT_EQ(after[0].store, store_named(row.store));
        }
        EXPECT_EQ(folder.in_keyring(id), row.keyring);
        EXPECT_EQ(folder.in_vault(id), row.vault);
        EXPECT_EQ(testkit::keyring_targets().size(), std::string(row.keyring) == "(none)" ? 0u : 1u);
        for (const auto& file : fs::directory_iterator(folder.data))
            EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
    }
}

// The data folder on a small disk (a tmpfs of this case's mount namespace) that fills up while the launcher runs:
// each save and delete of an entry is refused, whatever the road (its record of what the keyring is owed, or the
// book, cannot be written), with nothing lost: the book, the keyring and the vault hold what they held, and no
// record is left. Once room is made, the same calls land.
struct FullDisk {
    const char* name;
    const char* store;  // where the entry keeps "p0" before
    Calls calls;
};

// Fills the disk of the folder given: no byte more can be written there.
void fill(const fs::path& folder) {
    std::FILE* filler = std::fopen((folder / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::vector<char> chunk(65536, 'x');
    for (std::size_t size = chunk.size(); size > 0; size /= 2)
        while (std::fwrite(chunk.data(), 1, size, filler) == size) {}
    std::fclose(filler);
}

TEST(FullDataDisk, EverySaveAndDeleteIsRefusedWithNothingLost) {
    ASSERT_NE(std::getenv("PELLORA_OWN_X_FOLDERS"), nullptr) << "run in a mount namespace of its own";
    const FullDisk rows[] = {
        {"new entry into the keyring", "credman", {"book_save", save_args("", "New", "credman", R"("p1")")}},
        {"new password in the keyring", "credman", {"book_save", save_args(id, "Planted", "credman", R"("p1")")}},
        {"keyring to vault", "credman", move_into_vault},
        {"vault to keyring", "vault", move_out_of_vault},
        {"keyring to nowhere", "credman", {"book_save", save_args(id, "Planted", "none")}},
        {"nowhere to keyring", "none", {"book_save", save_args(id, "Planted", "credman", R"("p1")")}},
        {"delete from the keyring", "credman", {"book_delete", delete_args(id)}},
        {"delete from the vault", "vault", {"book_delete", delete_args(id)}},
    };
    for (const FullDisk& row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        ASSERT_EQ(::mount("full-disk", folder.data.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
        folder.plant(id, row.store, "p0");
        const std::string book = testkit::read_file(folder.data / "addressbook.json");
        const auto items = testkit::keyring_targets();

        // A harmless first call, then the row's call once the disk is full.
        Calls calls = {"book_list", "{}"};
        calls.insert(calls.end(), row.calls.begin(), row.calls.end());
        Launcher l = folder.start("l", "apart", calls);
        ASSERT_TRUE(Folder::wait_until(l, 2)) << l.said() << testkit::read_file(l.err);
        ASSERT_NO_FATAL_FAILURE(fill(folder.data));
        testkit::write_file(folder.resume, "");
        ASSERT_TRUE(Folder::wait_until(l, 3)) << l.said() << testkit::read_file(l.err);
        testkit::write_file(folder.resume.string() + ".close", "");
        testkit::wait_for(l.pid);
        const std::string said = l.said();
        EXPECT_NE(said.find("\nrefused: "), std::string::npos) << said;

        EXPECT_EQ(testkit::read_file(folder.data / "addressbook.json"), book);
        EXPECT_EQ(testkit::keyring_targets(), items);
        EXPECT_EQ(folder.in_keyring(id), std::string(row.store) == "credman" ? "p0" : "(none)") << said;
        EXPECT_EQ(folder.in_vault(id), std::string(row.store) == "vault" ? "p0" : "(none)") << said;
        for (const auto& file : fs::directory_iterator(folder.data))
            EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();

        // With room again, the call lands.
        fs::remove(folder.data / "filler");
        Launcher again = folder.start("again", "none", row.calls);
        EXPECT_EQ(testkit::wait_for(again.pid), 0) << testkit::read_file(again.err);
        EXPECT_EQ(again.said().find("refused"), std::string::npos) << again.said();
        EXPECT_EQ(::umount2(folder.data.c_str(), MNT_DETACH), 0);
    }
}

// Launcher A held at its credential-store call in the middle of a save holds no lock file; the address book's lock
// file is kept by the test meanwhile, as a launcher keeps it while it writes: B's commands that need that lock file
// are refused as busy once their wait reaches its limit, with nothing written, and B ends. Each runs in a launcher
// of its own, all at once, so the wait is waited once. An unlock does not wait for the lock file: it answers done
// and leaves its clean-up to a later unlock. Once the lock file is let go, A goes on and its save lands.
TEST(HeldLock, AnotherLaunchersWaitForTheLockFileEndsAtItsLimit) {
    Folder folder;
    plant_three(folder);
    Launcher a =
        folder.start("a", "write:1", {"book_save", save_args(kept_in_keyring, "Keyring", "credman", R"("p9")")});
    ASSERT_TRUE(Folder::wait_until(a, 2)) << a.said() << testkit::read_file(a.err);
    ASSERT_EQ(a.said(), "unlocked\npaused\n");
    const std::string before = testkit::read_file(folder.data / "addressbook.json");
    auto kept = store::try_lock(store::store_lock_path(folder.data / "addressbook.json"));
    ASSERT_TRUE(kept && *kept) << "A holds the book's lock file while it waits for the credential store";

    const std::string busy = "refused: " + std::string(said::book_busy) + "\n";
    const std::vector<std::pair<Calls, std::string>> rows = {
        {{"book_save", save_args("", "New", "none")}, busy},
        {{"book_delete", delete_args(kept_nowhere)}, busy},
        {{"workspace_save", R"({"workspace":{"id":"","name":"W","entries":[]}})"}, busy},
        {{"vault_unlock", R"({"master":")" + master + R"("})"}, "null\n"},
    };
    std::vector<Launcher> others;
    for (std::size_t i = 0; i < rows.size(); ++i)
        others.push_back(folder.start("b" + std::to_string(i), "none", rows[i].first, false));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int status = testkit::wait_for(others[i].pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(others[i].err);
        EXPECT_EQ(others[i].said(), rows[i].second) << rows[i].first[0];
    }
    EXPECT_EQ(testkit::read_file(folder.data / "addressbook.json"), before);

    kept->reset();
    testkit::write_file(folder.resume, "");
    const int status = testkit::wait_for(a.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(a.err);
    EXPECT_EQ(a.said().find("refused"), std::string::npos) << a.said();
    EXPECT_EQ(folder.in_keyring(kept_in_keyring), "p9");
}

// The attack trial, run by hand (--gtest_also_run_disabled_tests; PELLORA_FLOOD_ENTRIES entries, 30 when unset):
// launcher A moves every entry to the other store while launcher B renames each keeping the store it had, both
// at once and as fast as they can, in both directions. Every password ends in exactly the store its entry names.
// With PELLORA_FLOOD_KILL_MS, A is killed that long after it started; once a third launcher has unlocked the vault
// and opened the keyring (saving an entry of its own there), every password is again in exactly the store its
// entry names, and no record is left.
TEST(SaveFlood, DISABLED_TwoLaunchersMovingAndRenamingTheSameEntries) {
    const char* asked = std::getenv("PELLORA_FLOOD_ENTRIES");
    const int count = asked ? std::atoi(asked) : 30;
    const char* kill_after = std::getenv("PELLORA_FLOOD_KILL_MS");
    for (const auto& [from, to] : {std::pair{"credman", "vault"}, std::pair{"vault", "credman"}}) {
        SCOPED_TRACE(std::string(from) + " to " + to);
        Folder folder;
        std::vector<book::Entry> planted;
        Calls moves;
        Calls renames;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%016x", 0xf000 + i);
            planted.push_back(book::Entry{name, "Planted", "10.0.0.1", "admin", store_named(from), ""});
            moves.insert(moves.end(), {"book_save", save_args(name, "Planted", to)});
            renames.insert(renames.end(), {"book_save", save_args(name, "Renamed", from)});
        }
        folder.plant(planted, [](int i) { return "pw " + std::to_string(i); });
        Launcher a = folder.start("a", "none", moves);
        Launcher b = folder.start("b", "none", renames);
        if (kill_after) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(kill_after)));
            ::kill(a.pid, SIGKILL);
        }
        for (const Launcher* l : {&a, &b}) {
            const int status = testkit::wait_for(l->pid);
            if (kill_after && l == &a) continue;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(l->err);
            EXPECT_EQ(l->said().find("refused"), std::string::npos) << l->said();
        }
        if (kill_after) {
            std::cout << "A was killed after " << a.lines() << " lines\n";
            Launcher c = folder.start("c", "none", {"book_save", save_args("", "Check", "credman", R"("q")")});
            EXPECT_EQ(testkit::wait_for(c.pid), 0) << testkit::read_file(c.err);
            for (const auto& file : fs::directory_iterator(folder.data))
                EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
        }
        const auto entries = folder.entries();
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(count) + (kill_after ? 1 : 0));
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            const book::Entry& e = entries[i];
            const std::string password = "pw " + std::to_string(i);
            const bool in_credman = e.store == book::Store::credman;
            const std::string keyring = folder.in_keyring(e.id);
            const std::string vault = folder.in_vault(e.id);
            EXPECT_EQ(in_credman ? keyring : vault, password) << e.id << " " << e.name;
            EXPECT_EQ(in_credman ? vault : keyring, "(none)") << e.id << " " << e.name;
        }
    }
}

// The attack trial of deletes, run by hand as the one above: launcher A deletes each entry (kept in the keyring)
// and saves it again at once under its id with a new password, while launcher B gives each a new password of its
// own, both as fast as they can. Each change answers done (or busy, counted); once a third launcher has opened the
// keyring, every entry's password is in the store its entry names, the keyring holds nothing no entry keeps, and
// no record is left. With PELLORA_FLOOD_KILL_MS, A is killed that long after it started.
TEST(SaveFlood, DISABLED_TwoLaunchersDeletingAndSavingAgainTheSameEntries) {
    const char* asked = std::getenv("PELLORA_FLOOD_ENTRIES");
    const int count = asked ? std::atoi(asked) : 30;
    const char* kill_after = std::getenv("PELLORA_FLOOD_KILL_MS");
    Folder folder;
    std::vector<book::Entry> planted;
    Calls a_calls;
    Calls b_calls;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%016x", 0xd000 + i);
        planted.push_back(book::Entry{name, "Planted", "10.0.0.1", "admin", book::Store::credman, ""});
        a_calls.insert(a_calls.end(), {"book_delete", delete_args(name), "book_save",
                                       save_args(name, "Again", "credman", R"("pa)" + std::to_string(i) + "\"")});
        b_calls.insert(b_calls.end(),
                       {"book_save", save_args(name, "Changed", "credman", R"("pb)" + std::to_string(i) + "\"")});
    }
    std::set<std::string> given = {"q"};
    for (int i = 0; i < count; ++i)
        for (const char* kind : {"p", "pa", "pb"}) given.insert(kind + std::to_string(i));
    folder.plant(planted, [](int i) { return "p" + std::to_string(i); });
    Launcher a = folder.start("a", "none", a_calls);
    Launcher b = folder.start("b", "none", b_calls);
    if (kill_after) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(kill_after)));
        ::kill(a.pid, SIGKILL);
    }
    const std::string busy = "refused: " + std::string(said::book_busy);
    for (const Launcher* l : {&a, &b}) {
        const int status = testkit::wait_for(l->pid);
        if (kill_after && l == &a) continue;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(l->err);
        std::size_t busy_count = 0;
        const std::string said = l->said();
        for (std::size_t at = said.find("refused"); at != std::string::npos; at = said.find("refused", at + 1)) {
            if (said.compare(at, busy.size(), busy) == 0)
                ++busy_count;
            else
                ADD_FAILURE() << "answer " << std::count(said.begin(), said.begin() + static_cast<long>(at), '\n')
                              << ": " << said.substr(at, said.find('\n', at) - at);
        }
        std::cout << (l == &a ? "A" : "B") << ": " << l->lines() << " lines, " << busy_count << " busy\n";
    }
    Launcher c = folder.start("c", "none", {"book_save", save_args("", "Check", "credman", R"("q")")});
    EXPECT_EQ(testkit::wait_for(c.pid), 0) << testkit::read_file(c.err);
    std::cout << folder.entries().size() << " entries\n";
    expect_all_kept_and_nothing_left(folder, "", given);
}

}  // namespace
