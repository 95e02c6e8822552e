// An import applied by a real process, killed at moments of its apply: whenever it dies, every entry that
// addressbook.json holds has its password where its store says, and importing the same file again in a new
// process brings in what did not arrive, with no entry twice; a vault password that the killed one left for
// an entry it never wrote is cleared away by a later unlock.
#include <fcntl.h>
#include <sys/file.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "book/book_file.hpp"
#include "cred/credentials.hpp"
#include "transfer/export_file.hpp"
#include "file_store.hpp"
#include "testkit/keyring.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"
#include "testkit/unlocked_vault.hpp"
#include "vault/vault.hpp"

namespace {

using namespace pellora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string master = "the master password of these tests";
const std::string passphrase = "the passphrase of this export";
constexpr int entries = 240;  // a third each kept in the vault, in the credential store, and nowhere
// The replaced entries an apply commits first (their ids ascending); each later batch is committed on its own.
constexpr int first_batch = 16;

// The export: entry i kept in the vault when i % 3 is 0, in the credential store when 1, nowhere when 2; the
// entries of a `kind` other than 1 have names and addresses of their own.
std::string export_text(int count = entries, int kind = 1) {
    transfer::Payload payload;
    for (int i = 0; i < count; ++i) {
        const auto store = i % 3 == 0 ? book::Store::vault : i % 3 == 1 ? book::Store::credman : book::Store::none;
        const std::string id = "x" + std::to_string(i);
        const std::string k = std::to_string(kind);
        payload.entries.push_back(
            book::Entry{id, (kind == 1 ? "n" : "n" + k + "-") + std::to_string(i),
                        "10." + k + "." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), "admin", store,
                        ""});
        if (store != book::Store::none) payload.passwords.emplace(id, cred::Secret("pw " + std::to_string(i)));
    }
    auto text = transfer::seal_export(payload, passphrase, sealed::system_random());
    if (!text) throw std::runtime_error(text.error());
    return *text;
}

struct Folder {
    testkit::TempDir dir;
    fs::path data = dir / "data";
    fs::path exported = dir / "export.pelbook";
    vault::Vault vault;  // to read vault.json with, as the test's own unlocked copy

    Folder() : vault(make(data)) {}
    static vault::Vault make(const fs::path& data) { return vault::created_for_tests(data, master); }

    // The data folder on a file system of its own, `bytes` large, seen by this process alone (and the workers it
    // starts); false where the system does not let a process have one.
    bool on_small_disk(const std::string& bytes) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        const std::string size = "size=" + bytes;
        if (::mount("tmpfs", data.c_str(), "tmpfs", 0, size.c_str()) != 0) return false;
        vault = make(data);
        return true;
    }

    // A worker named `who` (its output in who.out, its errors in who.err), with the credential store in the file
    // beside the data folder, or the session's keyring.
    // With `own_pid_namespace`, the worker is started first in a pid namespace of its own (its pid is 1 there, as
    // a sandboxed launcher's): the pid given is then that of unshare, which waits for it.
    pid_t start(int pause_at, const std::string& who = "worker", bool own_pid_namespace = false) {
        std::vector<std::string> args{data.string(), unlock_with, exported.string(), passphrase,
                                      std::to_string(pause_at)};
        if (keyring) args.push_back("keyring");
        if (!own_pid_namespace)
            return testkit::start_program(IMPORT_WORKER, args, dir / (who + ".err"), dir / (who + ".out"));
        args.insert(args.begin(), {"--pid", "--fork", "--kill-child", IMPORT_WORKER});
        return testkit::start_program("/usr/bin/unshare", args, dir / (who + ".err"), dir / (who + ".out"));
    }
    // The worker killed, and waited for until it is gone with every file it held: in a pid namespace of its own,
    // the worker is unshare's child, killed itself so that unshare ends once it is reaped.
    static void kill_worker(pid_t pid) {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = 0;
        if (children >> child && child > 0) ::kill(child, SIGKILL);
        ::kill(pid, SIGKILL);
        testkit::wait_for(pid);
    }
    std::string said(const std::string& who = "worker") {
        const fs::path out = dir / (who + ".out");
        return fs::exists(out) ? testkit::read_file(out) : "";
    }
    // Waits until the worker says the word (it derives two keys first), or ends, or a minute and a half passed.
    bool wait_for_word(pid_t pid, const std::string& word, const std::string& who = "worker") {
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (said(who).find(word + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || ::waitpid(pid, nullptr, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::vector<book::Entry> book_entries() {
        auto book = book::read_book(data / "addressbook.json");
        EXPECT_TRUE(book) << book.error();
        return book ? book->entries : std::vector<book::Entry>{};
    }
    std::set<std::string> in_vault() {
        auto now = vault::reload_vault(vault);
        EXPECT_TRUE(now) << now.error();
        std::set<std::string> ids;
        if (now && *now)
            for (const auto& [id, password] : **now) ids.insert(id);
        return ids;
    }
    // The vault's passwords as vault.json holds them, by id.
    std::map<std::string, std::string> in_vault_passwords() {
        auto now = vault::reload_vault(vault);
        EXPECT_TRUE(now) << now.error();
        std::map<std::string, std::string> held;
        if (now && *now)
            for (const auto& [id, password] : **now) held[id] = password.text();
        return held;
    }
    // The targets of the credential store's items of this program.
    std::set<std::string> credential_targets() {
        std::set<std::string> targets;
        if (keyring) return testkit::keyring_targets();
        for (const auto& [target, blob] : import_test::read_file_store((dir / "credentials").string()))
            targets.insert(target);
        return targets;
    }
    // The entries of the book whose password is not where their store says, by name.
    std::vector<std::string> without_password() {
        const auto vaulted = in_vault();
        const auto credentials = credential_targets();
        std::vector<std::string> missing;
        for (const book::Entry& e : book_entries()) {
            const bool kept = e.store == book::Store::none ||
                              (e.store == book::Store::vault && vaulted.contains(e.id)) ||
                              (e.store == book::Store::credman && credentials.contains(e.id + ".Kelvra Pellora"));
            if (!kept) missing.push_back(e.name);
        }
        return missing;
    }
    // The credential store's items under an id that no entry of the book names.
    std::vector<std::string> named_by_no_entry() {
        std::set<std::string> named;
        for (const book::Entry& e : book_entries()) named.insert(e.id + ".Kelvra Pellora");
        std::vector<std::string> unnamed;
        for (const std::string& target : credential_targets())
            if (!named.contains(target)) unnamed.push_back(target);
        return unnamed;
    }

    // The record of owed credential-store work that the worker `pid` made beside the book (none: an empty path).
    fs::path record_of(pid_t pid) {
        const std::string prefix = "addressbook.owed." + std::to_string(pid) + ".";
        std::error_code error;
        for (const auto& file : fs::directory_iterator(data, error))
            if (file.path().filename().string().starts_with(prefix)) return file.path();
        return {};
    }

    // The first file (export_text) imported whole by a worker; then `text` applied with `choices` by a worker
    // killed where it pauses, at its credential-store write `kill_at`. What the first import left is given back.
    struct Earlier {
        std::vector<book::Entry> entries;
        std::set<std::string> targets;  // credential_targets
        std::set<std::string> vaulted;  // in_vault
    };
    Earlier import_then_kill(const std::string& text, const std::string& choices, int kill_at) {
        Earlier earlier;
        testkit::write_file(exported, export_text());
        testkit::wait_for(start(0, "earlier"));
        earlier.entries = book_entries();
        EXPECT_EQ(earlier.entries.size(), static_cast<std::size_t>(entries));
        earlier.targets = credential_targets();
        earlier.vaulted = in_vault();

        testkit::write_file(exported, text);
        ::setenv("IMPORT_CHOICES", choices.c_str(), 1);
        const pid_t killed = start(kill_at);
        ::unsetenv("IMPORT_CHOICES");
        EXPECT_TRUE(wait_for_word(killed, "paused")) << testkit::read_file(dir / "worker.err");
        ::kill(killed, SIGKILL);
        testkit::wait_for(killed);
        return earlier;
    }

    // What a folder shows once settled: no entry without its password, no item under an id that no entry names, and
    // no record, journal or former vault file left.
    void expect_nothing_left() {
        EXPECT_EQ(without_password(), std::vector<std::string>{});
        EXPECT_EQ(named_by_no_entry(), std::vector<std::string>{});
        for (const auto& file : fs::directory_iterator(data)) {
            const std::string name = file.path().filename().string();
            EXPECT_FALSE(name.starts_with("addressbook.owed")) << name;
            EXPECT_TRUE(name != "vault.json.journal" && name != "vault.json.former") << name;
        }
    }

    bool keyring = false;              // the session's keyring rather than the file store
    std::string unlock_with = master;  // the master password the next worker unlocks with; "-": left locked
};

TEST(ImportProcesses, AnApplyKilledAtAnyMomentLeavesNoEntryWithoutItsPasswordAndTheSameFileBringsInTheRest) {
    struct Moment {
        const char* what;
        int pause_at;  // the credential store's n-th write holds the worker there; 0: none does
        int after_ms;  // then, or once it says it applies, the time before the kill
    };
    const Moment moments[] = {
        {"at the first password kept in the credential store", 1, 0},
        {"at the 40th password kept in the credential store", 40, 0},
        {"at the last password kept in the credential store", entries / 3, 0},
        {"as the apply starts", 0, 0},
        {"1 ms into the apply", 0, 1},
        {"4 ms into the apply", 0, 4},
        {"15 ms into the apply", 0, 15},
        {"50 ms into the apply", 0, 50},
    };
    const std::string text = export_text();
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.what);
        Folder folder;
        testkit::write_file(folder.exported, text);

        const pid_t worker = folder.start(m.pause_at);
        ASSERT_TRUE(folder.wait_for_word(worker, m.pause_at ? "paused" : "applying"))
            << folder.said() << testkit::read_file(folder.dir / "worker.err");
        const fs::path record = folder.record_of(worker);

        std::this_thread::sleep_for(std::chrono::milliseconds(m.after_ms));
        ::kill(worker, SIGKILL);
        testkit::wait_for(worker);

        const auto left = folder.book_entries();
        // The book is written once, whole: as it was, or with every entry.
        EXPECT_TRUE(left.empty() || left.size() == static_cast<std::size_t>(entries)) << left.size();
        EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
        if (m.pause_at) {
            // Held at a credential-store password: the book's text and the apply's record were written and flushed
            // beside the file before any password, and the kill leaves the record there; the book names none of
            // the passwords kept, and the vault's, sealed after the credential store's, are not in yet.
            EXPECT_EQ(left.size(), 0u);
            EXPECT_TRUE(folder.in_vault().empty());
            EXPECT_TRUE(fs::exists(record));
        }

        // The same file again, in a new process: everything arrives, once.
        const pid_t again = folder.start(0);
        const int status = testkit::wait_for(again);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::read_file(folder.dir / "worker.err");
        EXPECT_EQ(folder.said(), "applying\n{\"written\":" + std::to_string(entries - left.size()) +
                                     ",\"kept\":0,\"same\":" + std::to_string(left.size()) + ",\"twice\":0}\n");
        const auto all = folder.book_entries();
        ASSERT_EQ(all.size(), static_cast<std::size_t>(entries));
        std::set<std::string> names;
        std::set<std::string> vault_ids;
        for (const book::Entry& e : all) {
            names.insert(e.name);
            if (e.store == book::Store::vault) vault_ids.insert(e.id);
        }
        EXPECT_EQ(names.size(), static_cast<std::size_t>(entries));
        EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
        // What the killed process left beside the book went with the next apply, and with it the credential
        // store's passwords it had kept under ids no entry names.
        EXPECT_FALSE(fs::exists(record));
        EXPECT_EQ(folder.named_by_no_entry(), std::vector<std::string>{});

        // A vault password kept for an entry that the killed process never wrote is one that no entry keeps: the
        // unlock of a later process clears it away (once the book keeps any in the vault), and nothing else.
        const pid_t later = folder.start(0);
        testkit::wait_for(later);
        EXPECT_EQ(folder.said(),
                  "applying\n{\"written\":0,\"kept\":0,\"same\":" + std::to_string(entries) + ",\"twice\":0}\n");
        EXPECT_EQ(folder.in_vault(), vault_ids);
    }
}

// An apply of another process that is under way (held at a password it keeps in the credential store, before it
// takes the book's lock) is never taken for a killed one: another apply meanwhile waits for nothing, lands whole
// and leaves what the first kept; once the first is killed, the next apply removes what it left, and nothing else.
TEST(ImportProcesses, AnApplyUnderWayInAnotherProcessIsNeverTakenForALeftover) {
    Folder folder;
    testkit::write_file(folder.exported, export_text());
    const pid_t first = folder.start(40, "first");
    ASSERT_TRUE(folder.wait_for_word(first, "paused", "first")) << testkit::read_file(folder.dir / "first.err");
    const fs::path record = folder.record_of(first);
    const auto kept = folder.credential_targets();
    ASSERT_EQ(kept.size(), 39u);
    EXPECT_TRUE(fs::exists(record));

    const pid_t second = folder.start(0, "second");
    testkit::wait_for(second);
    EXPECT_EQ(folder.said("second"),
              "applying\n{\"written\":" + std::to_string(entries) + ",\"kept\":0,\"same\":0,\"twice\":0}\n");
    EXPECT_TRUE(fs::exists(record));
    const auto both = folder.credential_targets();
    EXPECT_TRUE(std::includes(both.begin(), both.end(), kept.begin(), kept.end())) << "a live apply's password went";

    ::kill(first, SIGKILL);
    testkit::wait_for(first);
    const pid_t third = folder.start(0, "third");
    testkit::wait_for(third);
    EXPECT_EQ(folder.said("third"),
              "applying\n{\"written\":0,\"kept\":0,\"same\":" + std::to_string(entries) + ",\"twice\":0}\n");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(folder.named_by_no_entry(), std::vector<std::string>{});
    EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
    EXPECT_EQ(folder.credential_targets().size(), static_cast<std::size_t>(entries / 3));
}

// The export of `export_text()` again, but for its credential-store entries (i % 3 == 1), which are kept in
// `theirs` with a password of their own (`password` and the number) and a name (`name` and the number) that makes
// each a conflict; replace_moved replaces them.
std::string conflicting_export_text(book::Store theirs, const std::string& name, const std::string& password) {
    transfer::Payload payload;
    for (int i = 0; i < entries; ++i) {
        const auto store = i % 3 == 0 ? book::Store::vault : i % 3 == 1 ? theirs : book::Store::none;
        const std::string id = "x" + std::to_string(i);
        payload.entries.push_back(book::Entry{id, (i % 3 == 1 ? name : "n") + std::to_string(i),
                                              "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                                              "admin", store, ""});
        if (store != book::Store::none)
            payload.passwords.emplace(id, cred::Secret((i % 3 == 1 ? password : "pw ") + std::to_string(i)));
    }
    auto text = transfer::seal_export(payload, passphrase, sealed::system_random());
    if (!text) throw std::runtime_error(text.error());
    return *text;
}
// Those entries moved into the vault.
std::string moved_export_text() { return conflicting_export_text(book::Store::vault, "moved ", "moved pw "); }
std::string replace_moved() {
    std::string choices = "{";
    for (int i = 1; i < entries; i += 3) choices += (i > 1 ? ",\"x" : "\"x") + std::to_string(i) + "\":\"replace\"";
    return choices + "}";
}

std::set<std::string> without(std::set<std::string> all, const std::set<std::string>& gone) {
    for (const std::string& one : gone) all.erase(one);
    return all;
}

// Two launchers on one data folder: the second in the first's pid namespace, in one of its own, or both in pid
// namespaces of their own where each has pid 1. An import under way in the first (held at its 40th password in
// the credential store, before it takes the book's lock; or, moving keyring entries into the vault, at its first
// removal of a former copy, after its book is in place) is never taken for a killed one by the second's import,
// which lands meanwhile; let go on, the first lands whole. Killed there instead, it leaves its record to the
// second's import, killed in turn at its first removal; a third import then leaves no password that no entry names
// and no copy in the credential store of an entry kept in the vault.
TEST(ImportProcesses, AnImportsRecordIsItsOwnInWhicheverPidNamespaceEitherLauncherRuns) {
    struct Row {
        const char* what;
        bool first_own;   // the first launcher in a pid namespace of its own
        bool second_own;  // the second one
        bool killed;      // the first is killed where it is held, and the second at its first removal
        bool moving;      // the first moves the keyring entries of an earlier import into the vault
    };
    const Row rows[] = {
        {"the same pid namespace, the first under way", false, false, false, false},
        {"the second in a pid namespace of its own, the first under way", false, true, false, false},
        {"both in pid namespaces of their own, the first under way", true, true, false, false},
        {"the same pid namespace, the first killed", false, false, true, false},
        {"the second in a pid namespace of its own, the first killed", false, true, true, false},
        {"both in pid namespaces of their own, the first killed", true, true, true, false},
        {"the second in a pid namespace of its own, the first moving under way", false, true, false, true},
        {"both in pid namespaces of their own, the first moving under way", true, true, false, true},
        {"the second in a pid namespace of its own, the first moving killed", false, true, true, true},
        {"both in pid namespaces of their own, the first moving killed", true, true, true, true},
    };
    const std::string plain_text = export_text();
    const std::string moving_text = moved_export_text();
    const std::string second_text = export_text(2, 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        if (row.moving) {
            testkit::write_file(folder.exported, plain_text);
            testkit::wait_for(folder.start(0, "earlier"));
            ASSERT_EQ(folder.book_entries().size(), static_cast<std::size_t>(entries));
            ::setenv("IMPORT_CHOICES", replace_moved().c_str(), 1);
        }
        testkit::write_file(folder.exported, row.moving ? moving_text : plain_text);
        const fs::path resume = folder.dir / "resume";
        ::setenv("IMPORT_RESUME", resume.c_str(), 1);
        const pid_t first = folder.start(row.moving ? -1 : 40, "first", row.first_own);
        ::unsetenv("IMPORT_RESUME");
        ::unsetenv("IMPORT_CHOICES");
        ASSERT_TRUE(folder.wait_for_word(first, "paused", "first")) << testkit::read_file(folder.dir / "first.err");
        const auto kept = folder.credential_targets();
        if (!row.moving) { ASSERT_EQ(kept.size(), 39u); }
        const std::size_t before = row.moving ? entries : 0;
        testkit::write_file(folder.exported, second_text);  // the first read its export before it applies

        if (!row.killed) {
            const pid_t second = folder.start(0, "second", row.second_own);
            testkit::wait_for(second);
            EXPECT_EQ(folder.said("second"), "applying\n{\"written\":2,\"kept\":0,\"same\":0,\"twice\":0}\n")
                << testkit::read_file(folder.dir / "second.err");
            if (!row.moving) {
                const auto both = folder.credential_targets();
                EXPECT_TRUE(std::includes(both.begin(), both.end(), kept.begin(), kept.end()))
                    << "a live import's password went";
            }
            testkit::write_file(resume, "");
            testkit::wait_for(first);
            const std::string written =
                row.moving ? "{\"written\":80,\"kept\":0,\"same\":160,\"twice\":0}\n"
                           : "{\"written\":" + std::to_string(entries) + ",\"kept\":0,\"same\":0,\"twice\":0}\n";
            EXPECT_EQ(folder.said("first"), "applying\npaused\n" + written)
                << testkit::read_file(folder.dir / "first.err");
            EXPECT_EQ(folder.book_entries().size(), before + entries * !row.moving + 2);
        } else {
            Folder::kill_worker(first);
            const pid_t second = folder.start(-1, "second", row.second_own);
            ASSERT_TRUE(folder.wait_for_word(second, "paused", "second"))
                << testkit::read_file(folder.dir / "second.err");
            Folder::kill_worker(second);
            EXPECT_EQ(folder.book_entries().size(), before);
        }
        EXPECT_EQ(folder.without_password(), std::vector<std::string>{});

        // One more import, in this pid namespace: nothing is left that no entry names, nor a copy in the credential
        // store of an entry the book keeps in the vault.
        const pid_t third = folder.start(0, "third");
        testkit::wait_for(third);
        EXPECT_NE(folder.said("third").find("{\"written\":"), std::string::npos) << folder.said("third");
        EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
        EXPECT_EQ(folder.named_by_no_entry(), std::vector<std::string>{});
        const auto targets = folder.credential_targets();
        for (const book::Entry& e : folder.book_entries())
            if (e.store == book::Store::vault) { EXPECT_FALSE(targets.contains(e.id + ".Kelvra Pellora")) << e.name; }
        for (const auto& file : fs::directory_iterator(folder.data))
            EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
    }
}

// Against a real gnome-keyring (run under tests/keyring/with-keyring), which every data folder of the person
// shares: an apply killed with its record beside the book, then the next apply, after what the person did
// meanwhile. Only what the killed apply made goes: its fresh ids' items when its book never went in place, and
// the former copies of the entries it moved into the vault when it did; never the items of entries it did not
// touch, wherever their book now is, and nothing on the word of a record copied from another data folder.
TEST(ImportProcessesKeyring, TheNextApplyRemovesOnlyWhatTheKilledApplyMadeOrWasToRemove) {
    struct Row {
        const char* what;
        bool moving;  // killed just after its book went in place, its entries moved to the vault; else at a
                      // password it kept under a fresh id
        std::function<void(Folder&)> meanwhile;
        bool copied;  // an apply runs first in a copy of the data folder, made with the record in it
        bool goes;    // what the killed apply made or was to remove goes at the next apply in this folder
    };
    const fs::path aside = "addressbook.aside";
    const Row rows[] = {
        {"the same book", false, [](Folder&) {}, false, true},
        {"a book without the older entries", false,
         [&](Folder& f) {
             fs::rename(f.data / "addressbook.json", f.data / aside);
             testkit::write_file(f.data / "addressbook.json", book::book_text({}, {}));
         },
         false, true},
        {"a missing book", false, [&](Folder& f) { fs::rename(f.data / "addressbook.json", f.data / aside); }, false,
         true},
        {"a kill just after the book was placed, entries moved to the vault", true, [](Folder&) {}, false, true},
        // The book that names the moved entries is elsewhere: their former copies stay, for want of it.
        {"the same, the book moved aside", true,
         [&](Folder& f) { fs::rename(f.data / "addressbook.json", f.data / aside); }, false, false},
        {"a record copied from another data folder, its book removed", true, [](Folder&) {}, true, true},
    };
    const std::string older = export_text(9, 2);
    const std::string many = export_text();
    const std::string moved = moved_export_text();
    const std::string one_more = export_text(2, 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        folder.keyring = true;
        auto apply = [&](Folder& f, const std::string& text, int pause_at, const std::string& choices = "{}") {
            testkit::write_file(f.exported, text);
            ::setenv("IMPORT_CHOICES", choices.c_str(), 1);
            const pid_t worker = f.start(pause_at);
            if (pause_at) {
                EXPECT_TRUE(f.wait_for_word(worker, "paused")) << testkit::read_file(f.dir / "worker.err");
                ::kill(worker, SIGKILL);
            }
            testkit::wait_for(worker);
            ::unsetenv("IMPORT_CHOICES");
            return worker;
        };
        apply(folder, older, 0);  // entries the killed apply never touches, 3 of them in the keyring
        if (row.moving) apply(folder, many, 0);
        const auto before = folder.credential_targets();
        const pid_t killed = row.moving ? apply(folder, moved, -1, replace_moved()) : apply(folder, many, 40);
        const auto left = folder.credential_targets();
        // What the killed apply made or was to remove: its fresh ids' items, or its moved entries' former copies.
        std::set<std::string> its;
        if (row.moving) {
            for (const book::Entry& e : folder.book_entries())
                if (e.store == book::Store::vault && left.contains(e.id + ".Kelvra Pellora"))
                    its.insert(e.id + ".Kelvra Pellora");
            // Killed at the first removal of a former copy: once the first batch's book is in place.
            EXPECT_EQ(its.size(), static_cast<std::size_t>(first_batch));
        } else {
            its = without(left, before);
            EXPECT_EQ(its.size(), 39u);
        }
        EXPECT_TRUE(fs::exists(folder.record_of(killed)));

        row.meanwhile(folder);
        if (row.copied) {
            Folder copy;
            copy.keyring = true;
            fs::remove_all(copy.data);
            fs::copy(folder.data, copy.data, fs::copy_options::recursive);
            fs::remove(copy.data / "addressbook.json");
            apply(copy, one_more, 0);
            EXPECT_EQ(copy.said(), "applying\n{\"written\":2,\"kept\":0,\"same\":0,\"twice\":0}\n");
            const auto after_copy = folder.credential_targets();
            for (const std::string& target : left) EXPECT_TRUE(after_copy.contains(target)) << target;
        }
        apply(folder, one_more, 0);
        EXPECT_EQ(folder.said(), "applying\n{\"written\":2,\"kept\":0,\"same\":0,\"twice\":0}\n")
            << testkit::read_file(folder.dir / "worker.err");
        std::set<std::string> stayed;
        for (const std::string& target : folder.credential_targets())
            if (left.contains(target)) stayed.insert(target);
        EXPECT_EQ(stayed, row.goes ? without(left, its) : left);
        EXPECT_FALSE(fs::exists(folder.record_of(killed)));
        if (fs::exists(folder.data / aside)) fs::rename(folder.data / aside, folder.data / "addressbook.json");
        EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
    }
}

// Those entries staying in the credential store: replaced, each keeps its id.
std::string replaced_export_text() { return conflicting_export_text(book::Store::credman, "replaced ", "new pw "); }

// An apply replacing keyring entries writes their new passwords over their items before it takes the book's lock,
// each item's former password kept beside it first; killed there (at the first of them, or the last), the book still
// names every entry as it was, each with a password, and no item is left that no entry names but those former copies;
// the same file again (its open of the store puts each former copy back first) replaces them all: every entry has
// its new password under its own id, and the keyring holds the items it held, no more.
TEST(ImportProcesses, AReplaceKilledBeforeItsBookIsWrittenLeavesNoOrphanAfterTheNextImport) {
    const int replaced = entries / 3;
    // The first write, and the last before the first commit's book: each of its batch's entries writes its former
    // password beside its item, then the new one over it.
    for (const int kill_at : {1, 2 * first_batch}) {
        SCOPED_TRACE(kill_at);
        Folder folder;
        const auto first = folder.import_then_kill(replaced_export_text(), replace_moved(), kill_at);
        const std::vector<book::Entry>& earlier = first.entries;
        const std::set<std::string>& old_targets = first.targets;
        EXPECT_EQ(folder.book_entries(), earlier);
        EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
        for (const std::string& target : folder.named_by_no_entry())
            EXPECT_NE(target.find(".Kelvra Pellora.former."), std::string::npos) << target;

        ::setenv("IMPORT_CHOICES", replace_moved().c_str(), 1);
        const pid_t again = folder.start(0);
        testkit::wait_for(again);
        ::unsetenv("IMPORT_CHOICES");
        EXPECT_EQ(folder.said(), "applying\n{\"written\":" + std::to_string(replaced) +
                                     ",\"kept\":0,\"same\":" + std::to_string(entries - replaced) + ",\"twice\":0}\n")
            << testkit::read_file(folder.dir / "worker.err");
        const auto now = folder.book_entries();
        ASSERT_EQ(now.size(), earlier.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            // In the same place, under the same id.
            EXPECT_EQ(now[i].address, earlier[i].address);
            EXPECT_EQ(now[i].id, earlier[i].id) << now[i].name;
        }
        EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
        EXPECT_EQ(folder.named_by_no_entry(), std::vector<std::string>{});
        EXPECT_EQ(folder.credential_targets(), old_targets);
        for (const auto& file : fs::directory_iterator(folder.data))
            EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
    }
}

// The export of `export_text()` again, but for its entries kept in the vault or nowhere (i % 3 != 1), each a conflict
// kept in the credential store with a password of its own; and the choices that replace them all.
std::string into_keyring_export_text() {
    transfer::Payload payload;
    for (int i = 0; i < entries; ++i) {
        const bool moved = i % 3 != 1;
        const std::string id = "x" + std::to_string(i);
        payload.entries.push_back(book::Entry{id, (moved ? "moved " : "n") + std::to_string(i),
                                              "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                                              "admin", book::Store::credman, ""});
        payload.passwords.emplace(id, cred::Secret((moved ? "moved pw " : "pw ") + std::to_string(i)));
    }
    auto text = transfer::seal_export(payload, passphrase, sealed::system_random());
    if (!text) throw std::runtime_error(text.error());
    return *text;
}
std::string replace_into_keyring() {
    std::string choices = "{";
    for (int i = 0; i < entries; ++i)
        if (i % 3 != 1) choices += (choices.size() > 1 ? ",\"x" : "\"x") + std::to_string(i) + "\":\"replace\"";
    return choices + "}";
}

// An apply moving entries kept in the vault or nowhere into the keyring writes their new passwords over their items,
// under their own ids, before it takes the book's lock; killed there, the book still keeps each of them where it did,
// and the items put beside them are owed by the killed apply's record: the next open of the store (an apply of the
// first file again, which writes nothing) removes each of them, and nothing else.
TEST(ImportProcesses, AMoveIntoTheKeyringKilledBeforeItsBookIsWrittenLeavesNoCopyAfterTheNextOpen) {
    // The third write, and the last before the first commit's book: an entry moved in has no item to keep.
    for (const int kill_at : {3, first_batch}) {
        SCOPED_TRACE(kill_at);
        Folder folder;
        const auto first = folder.import_then_kill(into_keyring_export_text(), replace_into_keyring(), kill_at);
        const std::vector<book::Entry>& earlier = first.entries;
        const std::set<std::string>& old_targets = first.targets;
        const std::set<std::string>& vaulted = first.vaulted;
        EXPECT_EQ(folder.book_entries(), earlier);
        EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
        EXPECT_EQ(folder.credential_targets().size(), old_targets.size() + static_cast<std::size_t>(kill_at - 1));

        testkit::write_file(folder.exported, export_text());
        const pid_t again = folder.start(0);
        testkit::wait_for(again);
        EXPECT_EQ(folder.said(),
                  "applying\n{\"written\":0,\"kept\":0,\"same\":" + std::to_string(entries) + ",\"twice\":0}\n")
            << testkit::read_file(folder.dir / "worker.err");
        EXPECT_EQ(folder.book_entries(), earlier);
        EXPECT_EQ(folder.credential_targets(), old_targets);
        EXPECT_EQ(folder.in_vault(), vaulted);
        for (const auto& file : fs::directory_iterator(folder.data))
            EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
    }
}

// A keyring that stays locked at the next apply (its unlock refused) removes nothing, and the killed apply's file
// stays as the record for a later one.
TEST(ImportProcessesKeyringLocked, AKeyringThatStaysLockedKeepsTheRecordForALaterApply) {
    Folder folder;
    folder.keyring = true;
    testkit::write_file(folder.exported, export_text());
    const pid_t killed = folder.start(40);
    ASSERT_TRUE(folder.wait_for_word(killed, "paused")) << testkit::read_file(folder.dir / "worker.err");
    ::kill(killed, SIGKILL);
    testkit::wait_for(killed);
    const auto left = folder.credential_targets();
    ASSERT_EQ(left.size(), 39u);

    testkit::lock_default_collection();
    const pid_t next = folder.start(0);
    testkit::wait_for(next);
    EXPECT_NE(folder.said().find("refused: "), std::string::npos) << folder.said();
    EXPECT_EQ(folder.credential_targets(), left);
    EXPECT_TRUE(fs::exists(folder.record_of(killed)));
}

// A disk with no room left: the book's text, written and flushed beside the file before any password is kept,
// meets it first, so the apply is refused with nothing of the data folder or the credential store changed; with
// room again, the same file brings everything in.
TEST(ImportProcesses, AFullDiskRefusesTheApplyWithEveryStoreAsItWas) {
    Folder folder;
    testkit::write_file(folder.exported, export_text());
    if (!folder.on_small_disk("2m")) GTEST_SKIP() << "no file system of its own for this process";
    const std::string vault_before = testkit::read_file(folder.data / "vault.json");
    {
        // Filled to the last byte.
        const int fd = ::open((folder.data / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {}
        while (::write(fd, block.data(), 1) > 0) {}
        ::close(fd);
    }

    const pid_t full = folder.start(0);
    testkit::wait_for(full);
    EXPECT_NE(folder.said().find("refused: cannot write "), std::string::npos) << folder.said();
    EXPECT_NE(folder.said().find("No space left on device"), std::string::npos) << folder.said();
    EXPECT_FALSE(fs::exists(folder.data / "addressbook.json"));
    EXPECT_EQ(testkit::read_file(folder.data / "vault.json"), vault_before);
    // Not a password was put, not even for a moment: the credential store's file was never written.
    EXPECT_FALSE(fs::exists(folder.dir / "credentials"));

    fs::remove(folder.data / "filler");
    const pid_t again = folder.start(0);
    testkit::wait_for(again);
    EXPECT_EQ(folder.said(),
              "applying\n{\"written\":" + std::to_string(entries) + ",\"kept\":0,\"same\":0,\"twice\":0}\n");
    EXPECT_EQ(folder.book_entries().size(), static_cast<std::size_t>(entries));
    EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
    // What the refused write cut short went with the next write of the book.
    for (const auto& file : fs::directory_iterator(folder.data))
        EXPECT_EQ(file.path().filename().string().find(".tmp"), std::string::npos) << file.path();
    ::umount2(folder.data.c_str(), MNT_DETACH);
}

}  // namespace

namespace {

// Whether another process holds the lock file `lock` now (taken and let go at once when free).
bool held_elsewhere(const fs::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

}  // namespace

// An apply refused once it holds the book's lock (its book cannot be written: a folder has the name of its
// temporary file) gives its early puts back to the credential store with the book's lock let go: another
// launcher waits for no credential-store call, and the puts go all the same.
TEST(ImportProcesses, AnApplyRefusedUnderTheBooksLockGivesItsEarlyPutsBackWithTheLockLetGo) {
    Folder folder;
    testkit::write_file(folder.exported, export_text());
    // The worker is pid 1 in a pid namespace of its own: its book's temporary file is addressbook.tmp1.
    fs::create_directories(folder.data / "addressbook.tmp1");
    const fs::path resume = folder.dir / "resume";
    ::setenv("IMPORT_RESUME", resume.c_str(), 1);
    const pid_t worker = folder.start(-1, "worker", true);
    ::unsetenv("IMPORT_RESUME");
    ASSERT_TRUE(folder.wait_for_word(worker, "paused")) << testkit::read_file(folder.dir / "worker.err");
    EXPECT_FALSE(held_elsewhere(folder.data / "addressbook.json.lock"))
        << "a credential-store removal made under the book's lock";
    testkit::write_file(resume, "");
    testkit::wait_for(worker);
    EXPECT_NE(folder.said().find("refused: cannot write "), std::string::npos) << folder.said();
    EXPECT_FALSE(fs::exists(folder.data / "addressbook.json"));
    EXPECT_EQ(folder.credential_targets(), std::set<std::string>{});
}

namespace {

constexpr int replaced_entries = 40;

// An export of 40 entries j0…j39 (or the first `count` of them) all kept in `store`: named `name` and the number,
// each with the password `password` and the number.
std::string uniform_export_text(book::Store store, const std::string& name, const std::string& password,
                                int count = replaced_entries) {
    transfer::Payload payload;
    for (int i = 0; i < count; ++i) {
        const std::string id = "j" + std::to_string(i);
        payload.entries.push_back(
            book::Entry{id, name + std::to_string(i), "10.9.0." + std::to_string(i + 1), "admin", store, ""});
        payload.passwords.emplace(id, cred::Secret(password + std::to_string(i)));
    }
    auto text = transfer::seal_export(payload, passphrase, sealed::system_random());
    if (!text) throw std::runtime_error(text.error());
    return *text;
}
std::string replace_all_uniform(int count = replaced_entries) {
    std::string choices = "{";
    for (int i = 0; i < count; ++i) choices += (i ? ",\"j" : "\"j") + std::to_string(i) + "\":\"replace\"";
    return choices + "}";
}

}  // namespace

// Two launchers on one data folder, a real keyring: an apply replacing 40 entries in place, killed once some of its
// credential-store writes landed, or right after vault.json or the book went in place; then another launcher's next
// open of the stores. Every entry is then wholly as it was (its fields and its own password) or wholly as the file
// has it, each password checked against its own entry's; nothing is without a password, and no record, journal or
// former copy is left. Not killed, all 40 are as the file has them.
TEST(ImportProcessesKeyringJournal, AReplaceStoppedAnywhereLeavesEachEntryWhollyAsItWasOrAsTheFileHasIt) {
    struct Row {
        const char* what;
        book::Store store;
        int pause_at;             // the credential store's n-th write holds the worker (n - 1 landed); 0: none
        const char* after;        // the file whose rename holds it, right after; "": none
        int as_file;              // how many entries the file's version holds once settled
        int settle_pause_at = 0;  // a first launcher that settles is killed likewise at its n-th write; 0: none
    };
    const Row rows[] = {
        {"credential store, killed before its first write", book::Store::credman, 1, "", 0},
        {"credential store, killed once 5 writes landed", book::Store::credman, 6, "", 0},
        {"credential store, killed once 5 writes landed, and the next open killed once 1 of its own landed",
         book::Store::credman, 6, "", 0, 2},
        {"credential store, killed once 20 writes landed, and the next open killed once 6 of its own landed",
         book::Store::credman, 21, "", 0, 7},
        {"credential store, killed once 20 writes landed", book::Store::credman, 21, "", 0},
        // The first batch (two writes an entry) is in the book: those entries stay as the file has them.
        {"credential store, killed once 35 writes landed", book::Store::credman, 36, "", first_batch},
        {"credential store, not killed", book::Store::credman, 0, "", replaced_entries},
        {"vault, killed right after vault.json went in place", book::Store::vault, 0, "vault.json", 0},
        {"vault, killed right after the first batch's book went in place", book::Store::vault, 0, "addressbook.json",
         first_batch},
        {"vault, not killed", book::Store::vault, 0, "", replaced_entries},
    };
    auto credentials = cred::make_secret_service_store();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        folder.keyring = true;
        for (const std::string& target : testkit::keyring_targets())
            (void)credentials->remove(target);  // the rows share the session's keyring
        testkit::write_file(folder.exported, uniform_export_text(row.store, "n", "pw "));
        testkit::wait_for(folder.start(0, "earlier"));
        ASSERT_EQ(folder.book_entries().size(), static_cast<std::size_t>(replaced_entries))
            << testkit::read_file(folder.dir / "earlier.err");

        testkit::write_file(folder.exported, uniform_export_text(row.store, "replaced ", "new pw "));
        ::setenv("IMPORT_CHOICES", replace_all_uniform().c_str(), 1);
        if (*row.after) ::setenv("IMPORT_PAUSE_AFTER", row.after, 1);
        const pid_t worker = folder.start(row.pause_at);
        ::unsetenv("IMPORT_CHOICES");
        ::unsetenv("IMPORT_PAUSE_AFTER");
        if (row.pause_at || *row.after) {
            ASSERT_TRUE(folder.wait_for_word(worker, "paused")) << testkit::read_file(folder.dir / "worker.err");
            ::kill(worker, SIGKILL);
        }
        testkit::wait_for(worker);

        // Another launcher's next open of the stores: an import of nothing, which unlocks the vault and opens the
        // credential store.
        testkit::write_file(folder.exported, export_text(0));
        if (row.settle_pause_at) {
            // Killed in the middle of putting things back: the open after it finishes what this one began.
            const pid_t settling = folder.start(row.settle_pause_at, "settling");
            ASSERT_TRUE(folder.wait_for_word(settling, "paused", "settling"))
                << testkit::read_file(folder.dir / "settling.err");
            ::kill(settling, SIGKILL);
            testkit::wait_for(settling);
        }
        testkit::wait_for(folder.start(0, "next"));
        EXPECT_EQ(folder.said("next"), "applying\n{\"written\":0,\"kept\":0,\"same\":0,\"twice\":0}\n")
            << testkit::read_file(folder.dir / "next.err");

        const auto vaulted = folder.in_vault_passwords();
        int as_file = 0;
        for (const book::Entry& e : folder.book_entries()) {
            // The entry's number, from its address (its id is the one the first import drew).
            const std::string number = std::to_string(std::stoi(e.address.substr(e.address.rfind('.') + 1)) - 1);
            const bool replaced = e.name == "replaced " + number;
            EXPECT_TRUE(replaced || e.name == "n" + number) << e.name;
            as_file += replaced ? 1 : 0;
            std::optional<std::string> password;
            if (e.store == book::Store::vault) {
                if (auto at = vaulted.find(e.id); at != vaulted.end()) password = at->second;
            } else if (auto read = cred::read_entry_password(*credentials, e.id); read.password) {
                password = read.password->text();
            }
            EXPECT_EQ(password, (replaced ? "new pw " : "pw ") + number) << e.id << " named " << e.name;
        }
        EXPECT_EQ(as_file, row.as_file);
        folder.expect_nothing_left();
        for (const auto& file : fs::directory_iterator(folder.data)) {
            const std::string name = file.path().filename().string();
            // Nothing of either file's passwords in the clear, in whatever the apply and the settling left.
            if (file.is_regular_file()) {
                const std::string bytes = testkit::read_file(file.path());
                EXPECT_EQ(bytes.find("pw "), std::string::npos) << name;
            }
        }
    }
}

// Another launcher renames an entry after this one planned its import on the book it held and before it took the
// entry's lock; the apply, replacing that entry among 40, is killed once 5 of its credential-store writes landed.
// After the next open the renamed entry is wholly as it now is: the other launcher's name with its own password,
// never the file's password under the other launcher's fields.
TEST(ImportProcessesKeyringJournal, AnEntryRenamedBeforeTheApplysLocksIsPutBackAsTheBookNamesIt) {
    auto credentials = cred::make_secret_service_store();
    Folder folder;
    folder.keyring = true;
    for (const std::string& target : testkit::keyring_targets()) (void)credentials->remove(target);
    testkit::write_file(folder.exported, uniform_export_text(book::Store::credman, "n", "pw "));
    testkit::wait_for(folder.start(0, "earlier"));
    ASSERT_EQ(folder.book_entries().size(), static_cast<std::size_t>(replaced_entries))
        << testkit::read_file(folder.dir / "earlier.err");

    testkit::write_file(folder.exported, uniform_export_text(book::Store::credman, "replaced ", "new pw "));
    const fs::path go = folder.dir / "go";
    ::setenv("IMPORT_CHOICES", replace_all_uniform().c_str(), 1);
    ::setenv("IMPORT_HOLD_OPEN", go.c_str(), 1);
    const pid_t worker = folder.start(6);
    ::unsetenv("IMPORT_CHOICES");
    ::unsetenv("IMPORT_HOLD_OPEN");
    ASSERT_TRUE(folder.wait_for_word(worker, "opening")) << testkit::read_file(folder.dir / "worker.err");

    // The other launcher's rename of the first entry, as its save writes the book: its password stays as it is.
    const fs::path book_path = folder.data / "addressbook.json";
    std::vector<book::Entry> entries = folder.book_entries();
    auto first = std::find_if(entries.begin(), entries.end(), [](const book::Entry& e) { return e.name == "n0"; });
    ASSERT_NE(first, entries.end());
    first->name = "renamed 0";
    const std::string renamed_id = first->id;
    testkit::write_file(book_path, book::book_text(entries, {}));

    testkit::write_file(go, "");
    ASSERT_TRUE(folder.wait_for_word(worker, "paused")) << testkit::read_file(folder.dir / "worker.err");
    ::kill(worker, SIGKILL);
    testkit::wait_for(worker);

    testkit::write_file(folder.exported, export_text(0));
    testkit::wait_for(folder.start(0, "next"));
    EXPECT_EQ(folder.said("next"), "applying\n{\"written\":0,\"kept\":0,\"same\":0,\"twice\":0}\n")
        << testkit::read_file(folder.dir / "next.err");

    for (const book::Entry& e : folder.book_entries()) {
        const std::string number = std::to_string(std::stoi(e.address.substr(e.address.rfind('.') + 1)) - 1);
        auto read = cred::read_entry_password(*credentials, e.id);
        const std::optional<std::string> password =
            read.password ? std::optional<std::string>(read.password->text()) : std::nullopt;
        if (e.id == renamed_id) {
            EXPECT_EQ(e.name, "renamed 0");
            EXPECT_EQ(password, "pw 0") << "the renamed entry's own password";
            continue;
        }
        const bool replaced = e.name == "replaced " + number;
        EXPECT_TRUE(replaced || e.name == "n" + number) << e.name;
        EXPECT_EQ(password, (replaced ? "new pw " : "pw ") + number) << e.id << " named " << e.name;
    }
    EXPECT_EQ(folder.without_password(), std::vector<std::string>{});
    for (const auto& file : fs::directory_iterator(folder.data)) {
        EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
        if (file.is_regular_file()) { EXPECT_EQ(testkit::read_file(file.path()).find("pw "), std::string::npos); }
    }
}

namespace {

// The saves' worker as a second launcher open on the folder since before the import (its vault unlocked then,
// with `unlocked`), waiting to make its one call until the file `go` is there.
pid_t start_saver(Folder& folder, bool unlocked, const fs::path& go, const std::string& command,
                  const std::string& arguments) {
    return testkit::start_program(SAVE_WORKER,
                                  {folder.data.string(), unlocked ? master : "-", "start", go.string(), command,
                                   arguments},
                                  folder.dir / "saver.err", folder.dir / "saver.out");
}

// The folder's first import, by a launcher on the session's keyring (emptied first, as the rows share it): 40
// entries n0…n39 kept in the vault. Gives the book's entry n0.
std::optional<book::Entry> imported_into_vault(Folder& folder, cred::CredentialStore& credentials) {
    folder.keyring = true;
    for (const std::string& target : testkit::keyring_targets()) (void)credentials.remove(target);
    testkit::write_file(folder.exported, uniform_export_text(book::Store::vault, "n", "pw "));
    testkit::wait_for(folder.start(0, "earlier"));
    const std::vector<book::Entry> entries = folder.book_entries();
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(replaced_entries));
    auto n0 = std::find_if(entries.begin(), entries.end(), [](const book::Entry& e) { return e.name == "n0"; });
    if (n0 == entries.end()) return std::nullopt;
    return book::clone_entry(*n0);
}

// The import of n0 alone into the vault, killed once vault.json holds the file's password and the book does not yet
// name it. True when its journal stands.
bool import_n0_stopped_after_vault(Folder& folder) {
    testkit::write_file(folder.exported, uniform_export_text(book::Store::vault, "replaced ", "new pw ", 1));
    ::setenv("IMPORT_CHOICES", R"({"j0":"replace"})", 1);
    ::setenv("IMPORT_PAUSE_AFTER", "vault.json", 1);
    const pid_t worker = folder.start(0);
    ::unsetenv("IMPORT_CHOICES");
    ::unsetenv("IMPORT_PAUSE_AFTER");
    const bool paused = folder.wait_for_word(worker, "paused");
    EXPECT_TRUE(paused) << testkit::read_file(folder.dir / "worker.err");
    ::kill(worker, SIGKILL);
    testkit::wait_for(worker);
    return paused && fs::exists(folder.data / "vault.json.journal");
}

// The next open of the stores by another launcher: an import of nothing, which unlocks the vault and opens the
// credential store.
void open_stores_next(Folder& folder) {
    testkit::write_file(folder.exported, export_text(0));
    testkit::wait_for(folder.start(0, "next"));
    EXPECT_EQ(folder.said("next"), "applying\n{\"written\":0,\"kept\":0,\"same\":0,\"twice\":0}\n")
        << testkit::read_file(folder.dir / "next.err");
}

// The entry with the id once the folder is settled (none: the book has none), with its password in the vault and in
// the credential store; every other entry is checked to be as the first import left it, its own password in the vault.
struct Settled {
    std::optional<book::Entry> entry;
    std::optional<std::string> in_vault;
    std::optional<std::string> in_credentials;
};
Settled settled_entry(Folder& folder, cred::CredentialStore& credentials, const std::string& id) {
    const auto vaulted = folder.in_vault_passwords();
    Settled settled;
    for (const book::Entry& e : folder.book_entries()) {
        const std::string number = std::to_string(std::stoi(e.address.substr(e.address.rfind('.') + 1)) - 1);
        if (e.id == id) {
            settled.entry = book::clone_entry(e);
            continue;
        }
        EXPECT_EQ(e.name, "n" + number);
        auto at = vaulted.find(e.id);
        EXPECT_EQ(at == vaulted.end() ? std::nullopt : std::optional<std::string>(at->second), "pw " + number)
            << e.id << " named " << e.name;
    }
    if (auto at = vaulted.find(id); at != vaulted.end()) settled.in_vault = at->second;
    if (auto read = cred::read_entry_password(credentials, id); read.password)
        settled.in_credentials = read.password->text();
    return settled;
}

std::string saved_entry_args(const book::Entry& entry, const char* password) {
    return R"({"req":{"entry":)" + book::write_entry(entry) + R"(,"password":)" +
           (password ? "\"" + std::string(password) + "\"" : std::string("null")) + "}}";
}

}  // namespace

// An import replacing the one entry n0 kept in the vault, killed right after vault.json went in place and before
// the book did: its journal stands, the book naming the entry as it was. Another launcher open on the folder since
// before the import (its vault unlocked then, or left locked) then changes that entry; after the next open the
// entry is wholly as that change left it, with its own password (the one typed, or the one it had before the
// import), never the file's under its new fields; the other 39 are untouched, and no journal is left.
TEST(ImportProcessesKeyringJournal, AChangeOfAnEntryAfterAnImportStoppedBetweenTheVaultAndTheBookKeepsItsOwnPassword) {
    struct Row {
        const char* what;
        bool unlocked;                        // the other launcher's vault open
        const char* store;                    // where the change keeps the entry's password; null: the entry deleted
        const char* typed;                    // the password typed in the change; null: none
        std::optional<std::string> password;  // the entry's password after the next open, where its store says
    };
    const Row rows[] = {
        {"a rename, the vault locked there", false, "vault", nullptr, "pw 0"},
        {"a rename, the vault unlocked there", true, "vault", nullptr, "pw 0"},
        {"a password typed", true, "vault", "typed 0", "typed 0"},
        {"moved out of the vault into the credential store", true, "credman", nullptr, "pw 0"},
        {"moved out of the vault to be kept nowhere", true, "none", nullptr, std::nullopt},
        {"a delete, the vault locked there", false, nullptr, nullptr, std::nullopt},
        {"a delete, the vault unlocked there", true, nullptr, nullptr, std::nullopt},
    };
    auto credentials = cred::make_secret_service_store();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        const std::optional<book::Entry> named_n0 = imported_into_vault(folder, *credentials);
        ASSERT_TRUE(named_n0) << testkit::read_file(folder.dir / "earlier.err");
        const std::string id = named_n0->id;

        // The other launcher, open before the import.
        book::Entry changed = book::clone_entry(*named_n0);
        changed.name = "changed 0";
        if (row.store)
            changed.store = row.store == std::string("credman") ? book::Store::credman
                            : row.store == std::string("none")  ? book::Store::none
                                                                : book::Store::vault;
        const fs::path go = folder.dir / "go";
        const pid_t saver =
            row.store ? start_saver(folder, row.unlocked, go, "book_save", saved_entry_args(changed, row.typed))
                      : start_saver(folder, row.unlocked, go, "book_delete", R"({"id":")" + id + R"("})");
        ASSERT_TRUE(folder.wait_for_word(saver, "waiting", "saver")) << testkit::read_file(folder.dir / "saver.err");

        ASSERT_TRUE(import_n0_stopped_after_vault(folder));
        ASSERT_EQ(folder.in_vault_passwords()[id], "new pw 0");

        testkit::write_file(go, "");
        testkit::wait_for(saver);
        const std::string answer = folder.said("saver");
        EXPECT_EQ(answer.find("refused"), std::string::npos) << answer << testkit::read_file(folder.dir / "saver.err");

        open_stores_next(folder);

        const Settled settled = settled_entry(folder, *credentials, id);
        EXPECT_EQ(settled.entry.has_value(), row.store != nullptr);
        if (settled.entry) {
            EXPECT_EQ(settled.entry->name, "changed 0");
            EXPECT_EQ(settled.entry->store, changed.store);
        }
        // Its own password where its store says, and no other copy of either password anywhere.
        const bool in_vault = settled.entry && settled.entry->store == book::Store::vault;
        EXPECT_EQ(in_vault ? settled.in_vault : settled.in_credentials, row.password);
        EXPECT_EQ(in_vault ? settled.in_credentials : settled.in_vault, std::nullopt);
        folder.expect_nothing_left();
    }
}

// An import replacing the one entry n0 kept in the vault, killed right after vault.json went in place and before the
// book did: its journal stands. Another launcher open on the folder since before it (its vault unlocked then, or
// left locked) imports a file that keeps n0 in the credential store, replacing it; its apply was held at the
// credential store's opening until the kill. The journal is settled on the book it was written against before that
// import writes the book: after the next open, n0 is wholly as the second file has it (its password in the
// credential store), the vault holds nothing of the killed import's password, the other 39 are untouched, and no
// journal is left.
TEST(ImportProcessesKeyringJournal, AnImportAfterAnImportStoppedBetweenTheVaultAndTheBookSettlesItsJournalFirst) {
    struct Row {
        const char* what;
        bool unlocked;  // the second launcher's vault open
    };
    const Row rows[] = {
        {"the vault locked in the second launcher", false},
        {"the vault unlocked in the second launcher", true},
    };
    auto credentials = cred::make_secret_service_store();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        const std::optional<book::Entry> named_n0 = imported_into_vault(folder, *credentials);
        ASSERT_TRUE(named_n0) << testkit::read_file(folder.dir / "earlier.err");
        const std::string id = named_n0->id;

        // The second launcher, open before the import, its own import of n0 into the credential store planned and
        // held where it opens the store.
        testkit::write_file(folder.exported, uniform_export_text(book::Store::credman, "kept ", "kept pw ", 1));
        const fs::path go = folder.dir / "go";
        ::setenv("IMPORT_CHOICES", R"({"j0":"replace"})", 1);
        ::setenv("IMPORT_HOLD_OPEN", go.c_str(), 1);
        folder.unlock_with = row.unlocked ? master : "-";
        const pid_t second = folder.start(0, "second");
        folder.unlock_with = master;
        ::unsetenv("IMPORT_HOLD_OPEN");
        ASSERT_TRUE(folder.wait_for_word(second, "opening", "second")) << testkit::read_file(folder.dir / "second.err");

        ::unsetenv("IMPORT_CHOICES");
        ASSERT_TRUE(import_n0_stopped_after_vault(folder));

        testkit::write_file(go, "");
        testkit::wait_for(second);
        EXPECT_EQ(folder.said("second"), "applying\nopening\n{\"written\":1,\"kept\":0,\"same\":0,\"twice\":0}\n")
            << testkit::read_file(folder.dir / "second.err");
        // Settled by that import, before it wrote the book.
        EXPECT_FALSE(fs::exists(folder.data / "vault.json.journal"));
        EXPECT_NE(folder.in_vault_passwords()[id], "new pw 0");

        open_stores_next(folder);

        const Settled settled = settled_entry(folder, *credentials, id);
        ASSERT_TRUE(settled.entry.has_value());
        EXPECT_EQ(settled.entry->name, "kept 0");
        EXPECT_EQ(settled.entry->store, book::Store::credman);
        EXPECT_EQ(settled.in_credentials, "kept pw 0");
        // The killed import's password is in no store: its journal was rolled back.
        EXPECT_NE(settled.in_vault, "new pw 0");
        folder.expect_nothing_left();
    }
}

// An import replacing 200 entries kept in the credential store commits them in several batches; killed right after
// the n-th batch's book went in place, or at the first removal of a committed batch's former copies, and then the
// next open: every entry is wholly as it was or wholly as the file has it, with its own password, the batches whose
// book went in place as the file has them, and nothing is left.
TEST(ImportProcessesKeyringJournal, ALongImportKilledAtABatchsBoundaryLeavesEachEntryWhole) {
    constexpr int many = 200;  // more than the first batch and three of the largest after it
    struct Row {
        const char* what;
        int pause_at;          // as the worker's <pause>: -1, its first removal; 0: none
        int nth_book;          // the n-th rename onto addressbook.json holds it; 0: none
        int at_least_as_file;  // how many entries are as the file has them at least, once settled
    };
    const Row rows[] = {
        {"killed at the first removal of the first batch's former copies", -1, 0, first_batch},
        {"killed right after the second batch's book", 0, 2, first_batch + 1},
        {"killed right after the third batch's book", 0, 3, first_batch + 2},
    };
    auto credentials = cred::make_secret_service_store();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        folder.keyring = true;
        for (const std::string& target : testkit::keyring_targets()) (void)credentials->remove(target);
        testkit::write_file(folder.exported, uniform_export_text(book::Store::credman, "n", "pw ", many));
        testkit::wait_for(folder.start(0, "earlier"));
        ASSERT_EQ(folder.book_entries().size(), static_cast<std::size_t>(many))
            << testkit::read_file(folder.dir / "earlier.err");

        testkit::write_file(folder.exported, uniform_export_text(book::Store::credman, "replaced ", "new pw ", many));
        ::setenv("IMPORT_CHOICES", replace_all_uniform(many).c_str(), 1);
        if (row.nth_book) {
            ::setenv("IMPORT_PAUSE_AFTER", "addressbook.json", 1);
            ::setenv("IMPORT_PAUSE_NTH", std::to_string(row.nth_book).c_str(), 1);
        }
        const pid_t worker = folder.start(row.pause_at);
        ::unsetenv("IMPORT_CHOICES");
        ::unsetenv("IMPORT_PAUSE_AFTER");
        ::unsetenv("IMPORT_PAUSE_NTH");
        ASSERT_TRUE(folder.wait_for_word(worker, "paused")) << testkit::read_file(folder.dir / "worker.err");
        ::kill(worker, SIGKILL);
        testkit::wait_for(worker);

        open_stores_next(folder);

        int as_file = 0;
        for (const book::Entry& e : folder.book_entries()) {
            const std::string number = std::to_string(std::stoi(e.address.substr(e.address.rfind('.') + 1)) - 1);
            const bool replaced = e.name == "replaced " + number;
            EXPECT_TRUE(replaced || e.name == "n" + number) << e.name;
            as_file += replaced ? 1 : 0;
            auto read = cred::read_entry_password(*credentials, e.id);
            const std::optional<std::string> password =
                read.password ? std::optional<std::string>(read.password->text()) : std::nullopt;
            EXPECT_EQ(password, (replaced ? "new pw " : "pw ") + number) << e.id << " named " << e.name;
        }
        EXPECT_GE(as_file, row.at_least_as_file);
        EXPECT_LT(as_file, many);
        folder.expect_nothing_left();
    }
}
