// A mixed import against the real gnome-keyring (the one with-keyring starts) whose data folder sits on a small
// disk that is full, or nearly (in some rows with the launcher's data folder on it too, so that the book or the
// vault's seal may meet it first): a write is then refused part way through the import. Run in a mount
// namespace of its own, so that the disk is this test's alone. A refused apply changes nothing: the book keeps
// its bytes, every password the import replaced is back (or, where the keyring cannot take it back yet, the
// refusal says so and it is back once this process next writes to the keyring), and no new entry is left
// without its password. Once the disk has room, the same import lands whole.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <set>
#include <thread>

#include "book/book_file.hpp"
#include "book/entry_locks.hpp"
#include "book/owed_passwords.hpp"
#include "store/lock_file.hpp"

#include "testkit/store_commands_fixture.hpp"
#include "cred/credentials.hpp"
#include "said/said.hpp"
#include "transfer/pending_import.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

// The keyring's data folder, moved onto a 512 KiB tmpfs of this process's mount namespace, its files kept.
fs::path keyring_on_small_disk() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (!data) return {};
    const fs::path folder = fs::path(data) / "keyrings";
    std::map<std::string, std::string> files;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.is_regular_file()) files[item.path().filename()] = testkit::read_file(item.path());
    if (::mount("keyring-disk", folder.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) return {};
    for (const auto& [name, bytes] : files) testkit::write_file(folder / name, bytes);
    return folder;
}

// The disk filled up to `free_kib` KiB left (nothing filled: every byte free).
void fill_to(const fs::path& folder, std::optional<unsigned> free_kib) {
    const fs::path fill = folder / "fill";
    fs::remove(fill);
    if (!free_kib) return;
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(folder.c_str(), &disk), 0);
    const std::uint64_t available = std::uint64_t(disk.f_bavail) * disk.f_frsize;
    const std::uint64_t keep = std::uint64_t(*free_kib) * 1024;
    std::ofstream out(fill, std::ios::binary);
    const std::string block(1024, 'f');
    for (std::uint64_t written = 0; written + keep < available; written += block.size()) out << block;
}

// The targets of every credential the keyring holds.
std::set<std::string> keyring_targets() {
    static const SecretSchema schema = {"org.kelvra.Pellora.Credential", SECRET_SCHEMA_NONE, {}};
    GHashTable* attributes = secret_attributes_build(&schema, nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    std::set<std::string> targets;
    if (error) {
        targets.insert(std::string("failed: ") + error->message);
        g_error_free(error);
        return targets;
    }
    for (GList* at = items; at; at = at->next) {
        GHashTable* held = secret_item_get_attributes(SECRET_ITEM(at->data));
        auto* target = static_cast<const char*>(g_hash_table_lookup(held, "target"));
        targets.insert(target ? target : "(no target)");
        g_hash_table_unref(held);
    }
    g_list_free_full(items, g_object_unref);
    return targets;
}

// The targets among `targets` that name none of `ids`.
std::vector<std::string> strays(const std::set<std::string>& targets, const std::set<std::string>& ids) {
    std::vector<std::string> found;
    for (const std::string& target : targets)
        if (!ids.contains(target.substr(0, target.find('.')))) found.push_back(target);
    return found;
}

// A sixteen-digit id of the row, the kind of entry and its number.
std::string id_of(int row, int kind, int number) {
    char id[32];
    std::snprintf(id, sizeof id, "%02x%x%013x", row, kind, number);
    return id;
}

book::Entry entry(std::string id, std::string name, std::string address, book::Store store, std::string user) {
    return book::Entry{std::move(id), std::move(name), std::move(address), std::move(user), store, ""};
}

class KeyringImport : public ::testing::Test {
protected:
    static inline fs::path keyring;
    static void SetUpTestSuite() { keyring = keyring_on_small_disk(); }
    static void TearDownTestSuite() {
        if (!keyring.empty()) ::umount2(keyring.c_str(), MNT_DETACH);
    }
    void SetUp() override {
        if (keyring.empty()) GTEST_FAIL() << "the keyring's folder could not be put on a disk of its own";
    }
    void TearDown() override { fill_to(keyring, std::nullopt); }

    // The disk as the row found it: every credential gone, and the copies of its file that the keyring leaves
    // behind when a write fails there (each keeps a former file's bytes on the disk).
    static void start_afresh(cred::CredentialStore& store) {
        fill_to(keyring, std::nullopt);
        for (const std::string& target : keyring_targets()) ASSERT_FALSE(store.remove(target)) << target;
        fs::remove_all(keyring / "data");
        for (const auto& item : fs::directory_iterator(keyring))
            if (item.path().filename().string().find(".temp-") != std::string::npos) fs::remove(item.path());
    }
};

// The real keyring, through a door that fills its disk to the last byte when a write first fails there, as
// another program writing to the same disk at that moment would: the give-backs that follow fail too.
class FillingAtFailure final : public cred::CredentialStore {
public:
    std::unique_ptr<cred::CredentialStore> real = cred::make_secret_service_store();
    std::function<void()> on_failure;

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        auto failed = real->write(record, blob);
        if (failed && on_failure) std::exchange(on_failure, nullptr)();
        return failed;
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        auto read = real->read(target);
        if (on_read) on_read(target);
        return read;
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override { return real->remove(target); }
    std::optional<cred::StoreFailure> unlock() override { return real->unlock(); }

    // Run after each read, with the item's target: the moment between this launcher's read and its write.
    std::function<void(const std::string&)> on_read;
};

// What the keyring keeps for an entry: its password, "(none)", or the failure.
std::string kept(Process& p, const std::string& id) {
    auto read = cred::read_entry_password(*p.state.credentials, id);
    if (read.error) return "failed: " + *read.error;
    return read.password ? read.password->text() : "(none)";
}

// The file's entries and passwords waiting in the launcher as an import to apply.
void wait_import_of(Process& p, const std::vector<book::Entry>& file,
                    const std::map<std::string, std::string>& passwords) {
    transfer::Payload payload;
    payload.entries = file;
    for (const auto& [id, password] : passwords) payload.passwords.emplace(id, cred::Secret(password));
    auto held = p.state.pending_import.lock();
    ASSERT_TRUE(held);
    (*held)->replace(transfer::PendingImport(std::move(payload)));
}

// Free space left on the keyring's disk × what the import carries. Each row is refused part way: at its first
// keyring write on a full disk, later with a little room.
TEST_F(KeyringImport, ARefusedMixedImportOnAFullDiskChangesNothingAndLandsWholeOnceThereIsRoom) {
    struct Row {
        unsigned free_kib;
        int replaced;                  // credential-store entries the file replaces (cur-* → exp-*)
        int added;                     // new credential-store entries
        int vault;                     // vault entries the file replaces, and as many new ones
        bool full_at_failure = false;  // the disk's last bytes taken by another program when the write fails
        bool data_too = false;         // the data folder (the book, vault.json) on the same disk
    };
    // The last row's keyring writes fit, and its vault's seal meets the full disk.
    const std::vector<Row> rows = {{0, 10, 1, 2},
                                   {4, 10, 1, 2},
                                   {12, 10, 1, 2},
                                   {4, 0, 12, 0},
                                   {12, 30, 0, 3},
                                   {12, 10, 1, 2, true},
                                   {12, 10, 1, 2, false, true},
                                   {24, 2, 0, 60, false, true}};
    int n = 0;
    std::set<std::string> named;  // the ids that books of this test name: the keyring holds no other
    for (const Row& row : rows) {
        ++n;
        SCOPED_TRACE("free " + std::to_string(row.free_kib) + " KiB, replaced " + std::to_string(row.replaced) +
                     ", added " + std::to_string(row.added) + ", vault " + std::to_string(row.vault) +
                     (row.full_at_failure ? ", full at the failure" : "") + (row.data_too ? ", data folder too" : ""));
        testkit::TempDir elsewhere;
        const fs::path data = row.data_too ? keyring / "data" : elsewhere.path();
        fs::create_directories(data);
        const std::string padding(400, 'p');  // each password grows the keyring's file a good deal

        // The book as it is: credential-store entries with their passwords, vault entries with theirs.
        std::vector<book::Entry> book;
        std::vector<book::Entry> file;
        std::map<std::string, std::string> passwords;
        for (int i = 0; i < row.replaced; ++i) {
            const std::string id = id_of(n, 0xc, i);
            book.push_back(entry(id, "cur", "10.1.0." + std::to_string(i + 1), book::Store::credman, "u"));
            file.push_back(entry(id, "exp", "10.1.0." + std::to_string(i + 1), book::Store::credman, "u"));
            passwords[id] = "exp-" + std::to_string(i) + padding;
        }
        for (int i = 0; i < row.vault; ++i) {
            const std::string id = id_of(n, 0xa, i);
            book.push_back(entry(id, "cur", "10.2.0." + std::to_string(i + 1), book::Store::vault, "u"));
            file.push_back(entry(id, "exp", "10.2.0." + std::to_string(i + 1), book::Store::vault, "u"));
            passwords[id] = "vexp-" + std::to_string(i);
            file.push_back(entry(id_of(n, 0xb, i), "new", "10.3.0." + std::to_string(i + 1), book::Store::vault, "u"));
            passwords[id_of(n, 0xb, i)] = "wnew-" + std::to_string(i);
        }
        for (int i = 0; i < row.added; ++i) {
            file.push_back(
                entry("x" + std::to_string(i), "new", "10.4.0." + std::to_string(i + 1), book::Store::credman, "new"));
            passwords["x" + std::to_string(i)] = "xnew-" + std::to_string(i) + padding;
        }
        testkit::write_file(data / "addressbook.json", book::book_text(book, {}));
        for (const book::Entry& e : book) named.insert(e.id);
        named.insert(id_of(n, 0xe, 0));
        Process p(data);
        auto door = std::make_unique<FillingAtFailure>();
        if (row.full_at_failure) door->on_failure = [] { fill_to(keyring, 0); };
        p.state.credentials = std::move(door);
        p.vault.unlock();
        std::map<std::string, std::string> before;
        for (const book::Entry& e : book) {
            const std::string password = (e.store == book::Store::vault ? "vcur-" : "cur-") + e.id;
            before[e.id] = password;
            if (e.store == book::Store::vault)
                p.vault.keep(e.id, password);
            else
                ASSERT_FALSE(cred::credential_write(*p.state.credentials,
                                                    std::get<cred::CredentialRecord>(cred::credential_entry(e.id)),
                                                    password));
        }
        const std::string book_bytes = testkit::read_file(data / "addressbook.json");
        const auto vault_before = p.vault.in_file();
        ASSERT_NO_FATAL_FAILURE(wait_import_of(p, file, passwords));
        std::string choices = R"({"choices":{)";
        for (const book::Entry& e : book) choices += "\"" + e.id + "\":\"replace\",";
        if (!book.empty()) choices.pop_back();
        choices += "}}";

        fill_to(keyring, row.free_kib);
        const auto refused = p.call("book_import_apply", choices);
        ASSERT_FALSE(refused.ok) << "the disk had room for the whole import: " << refused.text;
        EXPECT_TRUE(refused.text.starts_with("Credential Manager: ") || refused.text.starts_with("cannot "))
            << refused.text;
        EXPECT_TRUE(testkit::read_file(data / "addressbook.json") == book_bytes) << "the book changed";
        EXPECT_TRUE(p.vault.in_file() == vault_before) << "the vault changed";

        // Every replaced password back; where the keyring could not take one back yet, the refusal says so and
        // the next keyring write of this process (here a save, once the disk has room) gives it back first.
        const bool said_later = refused.text.find(said::not_given_back_yet) != std::string::npos;
        if (row.full_at_failure) { EXPECT_TRUE(said_later) << refused.text; }
        auto all_back = [&] {
            for (const book::Entry& e : book) {
                if (e.store == book::Store::credman) { EXPECT_EQ(kept(p, e.id), before[e.id]) << e.id; }
            }
            EXPECT_EQ(strays(keyring_targets(), named), std::vector<std::string>{}) << "kept for no entry";
        };
        if (!said_later) all_back();
        fill_to(keyring, std::nullopt);
        ASSERT_TRUE(p.call("book_save", R"({"req":{"entry":{"id":")" + id_of(n, 0xe, 0) +
                                            R"(","name":"s",)"
                                            R"("address":"10.9.9.9","user":"s","store":"credman"},"password":"s"}})")
                        .ok);
        all_back();
        ASSERT_TRUE(p.call("book_delete", R"({"id":")" + id_of(n, 0xe, 0) + R"("})").ok);
        EXPECT_TRUE(testkit::read_file(data / "addressbook.json") == book_bytes) << "the book changed";

        // With room, the import waiting lands whole: every entry has the file's password where it names.
        const auto landed = p.call("book_import_apply", choices);
        ASSERT_TRUE(landed.ok) << landed.text;
        auto now = book::read_book(data / "addressbook.json");
        int xs = 0;  // the new credential-store entries met, in file order
        ASSERT_TRUE(now) << now.error();
        EXPECT_EQ(now->entries.size(), book.size() + std::size_t(row.vault + row.added));
        for (const book::Entry& e : now->entries) {
            SCOPED_TRACE(e.name + " " + e.id);
            EXPECT_NE(e.name, "cur");
            named.insert(e.id);
            const bool added = e.name == "new";
            if (e.store == book::Store::credman) {
                const std::string& expected = added ? passwords["x" + std::to_string(xs++)] : passwords[e.id];
                EXPECT_TRUE(kept(p, e.id) == expected) << kept(p, e.id).substr(0, 12);
            } else {
                EXPECT_EQ(p.vault.in_file(e.id).substr(0, 5), added ? "wnew-" : "vexp-");
            }
        }
        EXPECT_EQ(xs, row.added);
        EXPECT_EQ(strays(keyring_targets(), named), std::vector<std::string>{}) << "kept for no entry";
        start_afresh(*p.state.credentials);
    }
}

// An import refused on a full disk, whose give-back of the replaced entry's password the keyring refused too: the
// give-back stays in the import's record, and the keyring's next open settles it only under the entry's own lock.
// Another launcher's change of that entry settles it first; while that change holds the lock, this launcher's next
// write leaves the record alone: the password that change puts stays. Once the lock is let go, nothing is owed.
TEST_F(KeyringImport, AKeptGiveBackWaitsWhileAnotherLauncherHoldsItsEntrysLock) {
    struct Case {
        const char* what;
        bool other_puts;  // the other launcher's change puts its own password (else it changes none: a rename)
    };
    const Case cases[] = {{"another launcher's new password", true}, {"another launcher's rename", false}};
    int n = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        testkit::TempDir data;
        const fs::path book_path = data / "addressbook.json";
        const std::string id = id_of(n, 0xc, 0);
        const std::string padding(400, 'p');
        // The replaced entry first, then new ones that fill the disk.
        std::vector<book::Entry> file{entry(id, "exp", "10.5.0.1", book::Store::credman, "u")};
        std::map<std::string, std::string> passwords{{id, "exp-" + id}};
        for (int i = 0; i < 30; ++i) {
            const std::string added = id_of(n, 0xd, i);
            file.push_back(entry(added, "new", "10.6.0." + std::to_string(i + 1), book::Store::credman, "u"));
            passwords[added] = "xnew-" + std::to_string(i) + padding;
        }
        testkit::write_file(book_path, book::book_text({entry(id, "cur", "10.5.0.1", book::Store::credman, "u")}, {}));
        Process p(data.path());
        auto door = std::make_unique<FillingAtFailure>();
        FillingAtFailure& through = *door;
        through.on_failure = [] { fill_to(keyring, 0); };
        p.state.credentials = std::move(door);
        ASSERT_FALSE(cred::credential_write(*p.state.credentials,
                                            std::get<cred::CredentialRecord>(cred::credential_entry(id)), "cur"));
        ASSERT_NO_FATAL_FAILURE(wait_import_of(p, file, passwords));
        fill_to(keyring, 12);
        const auto refused = p.call("book_import_apply", R"({"choices":{")" + id + R"(":"replace"}})");
        ASSERT_FALSE(refused.ok) << "the disk had room for the whole import";
        ASSERT_NE(refused.text.find(said::not_given_back_yet), std::string::npos) << refused.text;
        fill_to(keyring, std::nullopt);
        ASSERT_EQ(kept(p, id), "exp-" + id) << "the give-back was made after all";

        // The other launcher's change of the entry, holding its lock, through a keyring connection of its own: as
        // every change does, its open of the keyring first settles what a stopped change left there (the refused
        // import's item goes back to what it held).
        std::unique_ptr<cred::CredentialStore> their_keyring = cred::make_secret_service_store();
        book::make_all_owed(book::Keepers{*their_keyring, *p.state.vault_passwords}, book_path);
        auto theirs = book::lock_entries(book_path, {id});
        ASSERT_TRUE(theirs) << theirs.error();
        bool put = false;
        auto their_put = [&] {
            if (!c.other_puts || std::exchange(put, true)) return;
            ASSERT_FALSE(cred::credential_write(*their_keyring,
                                                std::get<cred::CredentialRecord>(cred::credential_entry(id)),
                                                "theirs"));
        };
        through.on_read = [&](const std::string& target) {
            if (target.starts_with(id + ".")) their_put();
        };
        const std::string other = id_of(n, 0xe, 0);
        auto save = [&](const char* password) {
            return p.call("book_save", R"({"req":{"entry":{"id":")" + other +
                                           R"(","name":"s","address":"10.9.9.9","user":"s","store":"credman"},)"
                                           R"("password":")" +
                                           password + R"("}})");
        };
        // This launcher's next keyring write.
        const auto saved = save("s1");
        ASSERT_TRUE(saved.ok) << saved.text;
        their_put();  // its put, where this launcher never read the entry's item
        through.on_read = nullptr;
        EXPECT_EQ(kept(p, id), c.other_puts ? "theirs" : "cur");
        theirs->release_all();

        // The next write, the lock let go.
        const auto again = save("s2");
        ASSERT_TRUE(again.ok) << again.text;
        EXPECT_EQ(kept(p, id), c.other_puts ? "theirs" : "cur");
        EXPECT_EQ(kept(p, other), "s2");
        start_afresh(*p.state.credentials);
    }
}

// Run by hand (--gtest_also_run_disabled_tests; PELLORA_LOCK_ENTRIES new entries, 2000 when unset): how long an
// apply of that many new credential-store entries holds addressbook.json.lock at most, looked at every millisecond
// by another holder; printed with the whole apply's time.
TEST(KeyringImportLock, DISABLED_TheBooksLockIsHeldOnlyForTheBooksWrite) {
    const char* asked = std::getenv("PELLORA_LOCK_ENTRIES");
    const int count = asked ? std::atoi(asked) : 2000;
    testkit::TempDir data;
    Process p(data.path());
    p.state.credentials = cred::make_secret_service_store();
    {
        transfer::Payload payload;
        for (int i = 0; i < count; ++i) {
            const std::string id = "x" + std::to_string(i);
            payload.entries.push_back(entry(id, "new",
                                            "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                                "." + std::to_string(i % 256),
                                            book::Store::credman, "u"));
            payload.passwords.emplace(id, cred::Secret("pw-" + id));
        }
        auto held = p.state.pending_import.lock();
        ASSERT_TRUE(held);
        (*held)->replace(transfer::PendingImport(std::move(payload)));
    }
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration longest{};
    int holds = 0;  // the times it was seen taken
    std::thread watcher([&] {
        const fs::path lock_path = store::store_lock_path(data.path() / "addressbook.json");
        std::optional<std::chrono::steady_clock::time_point> held_since;
        while (!done) {
            const bool busy = [&] {
                auto taken = store::try_lock(lock_path);  // let go of again at once
                return taken && !*taken;
            }();
            const auto now = std::chrono::steady_clock::now();
            if (busy) {
                if (!held_since) held_since = now;
            } else if (held_since) {
                longest = std::max(longest, now - *held_since);
                ++holds;
                held_since.reset();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const auto began = std::chrono::steady_clock::now();
    // Waited for as long as it takes: the keyring slows down as it grows.
    std::promise<Answer> answered;
    ASSERT_TRUE(p.dispatcher.dispatch(
        Call{"book_import_apply", R"({"choices":{}})", "main", [&](Answer a) { answered.set_value(std::move(a)); }}));
    const Answer answer = answered.get_future().get();
    const auto took = std::chrono::steady_clock::now() - began;
    done = true;
    watcher.join();
    EXPECT_TRUE(answer.ok) << answer.text;
    using ms = std::chrono::milliseconds;
    using us = std::chrono::microseconds;
    std::printf("new entries %d: apply %lld ms, book's lock seen held %d times, at most %lld us\n", count,
                static_cast<long long>(std::chrono::duration_cast<ms>(took).count()), holds,
                static_cast<long long>(std::chrono::duration_cast<us>(longest).count()));
}

// The longest time addressbook.json.lock is seen held, looked at every 50 microseconds by another holder, while
// `work` runs.
std::chrono::microseconds longest_hold(const fs::path& data, const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration longest{};
    std::thread watcher([&] {
        const fs::path lock_path = store::store_lock_path(data / "addressbook.json");
        std::optional<std::chrono::steady_clock::time_point> held_since;
        while (!done) {
            auto taken = store::try_lock(lock_path);
            const bool busy = taken && !*taken;
            taken = Result<std::optional<store::LockFile>>(std::optional<store::LockFile>());  // let go at once
            const auto now = std::chrono::steady_clock::now();
            if (busy && !held_since) held_since = now;
            if (!busy && held_since) {
                longest = std::max(longest, now - *held_since);
                held_since.reset();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    work();
    done = true;
    watcher.join();
    return std::chrono::duration_cast<std::chrono::microseconds>(longest);
}

Answer apply_now(Process& p, const std::string& choices) {
    std::promise<Answer> answered;
    EXPECT_TRUE(p.dispatcher.dispatch(Call{"book_import_apply", R"({"choices":)" + choices + "}", "main",
                                           [&](Answer a) { answered.set_value(std::move(a)); }}));
    return answered.get_future().get();
}

void wait_import(Process& p, const std::vector<book::Entry>& entries, const std::string& password) {
    transfer::Payload payload;
    for (const book::Entry& e : entries) {
        payload.entries.push_back(e);
        payload.passwords.emplace(e.id, cred::Secret(password + e.id));
    }
    auto held = p.state.pending_import.lock();
    ASSERT_TRUE(held);
    (*held)->replace(transfer::PendingImport(std::move(payload)));
}

std::vector<book::Entry> numbered(int count, const std::string& name, book::Store store) {
    std::vector<book::Entry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(entry("x" + std::to_string(i), name + std::to_string(i),
                                "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256), store, "u"));
    return entries;
}

// Run by hand (--gtest_also_run_disabled_tests): the longest hold of addressbook.json.lock on the import's roads
// that once made credential-store calls under it, with the real keyring: 400 replaced conflicts, 400 moves into
// the vault, the next import after one killed at its 400th early put (its record and items as the kill leaves
// them), and two launchers importing one 300-entry file at once.
TEST(KeyringImportLock, DISABLED_TheBooksLongestHoldOnEachRoad) {
    auto print = [](const char* road, std::chrono::microseconds held, const Answer& a) {
        std::printf("%s: book's lock held at most %lld us; %s\n", road, static_cast<long long>(held.count()),
                    a.text.c_str());
    };
    for (const bool moving : {false, true}) {
        testkit::TempDir data;
        const auto mine = numbered(400, "mine ", book::Store::credman);
        testkit::write_file(data / "addressbook.json", book::book_text(mine, {}));
        Process p(data.path());
        p.state.credentials = cred::make_secret_service_store();
        p.vault.unlock();
        for (const book::Entry& e : mine)
            ASSERT_FALSE(cred::credential_write(*p.state.credentials,
                                                std::get<cred::CredentialRecord>(cred::credential_entry(e.id)),
                                                "old " + e.id));
        wait_import(p, numbered(400, "theirs ", moving ? book::Store::vault : book::Store::credman), "new ");
        std::string choices = "{";
        for (int i = 0; i < 400; ++i) choices += (i ? ",\"x" : "\"x") + std::to_string(i) + "\":\"replace\"";
        choices += "}";
        Answer answer;
        const auto held = longest_hold(data.path(), [&] { answer = apply_now(p, choices); });
        print(moving ? "400 moves into the vault" : "400 replaced conflicts", held, answer);
    }
    {
        testkit::TempDir data;
        Process p(data.path());
        p.state.credentials = cred::make_secret_service_store();
        {
            auto left = book::OwedRecord::make(data / "addressbook.json");
            ASSERT_TRUE(left);
            for (int i = 0; i < 399; ++i) {
                const std::string id = "dead" + std::to_string(100000000000 + i);
                ASSERT_FALSE(cred::credential_write(*p.state.credentials,
                                                    std::get<cred::CredentialRecord>(cred::credential_entry(id)), "x"));
                ASSERT_TRUE(left->owe({{id, {}}}));
            }
        }
        wait_import(p, {entry("", "one", "10.8.0.1", book::Store::credman, "u")}, "new ");
        Answer answer;
        const auto held = longest_hold(data.path(), [&] { answer = apply_now(p, "{}"); });
        print("the next import after one killed at its 400th early put", held, answer);
    }
    {
        testkit::TempDir data;
        Process a(data.path());
        Process b(data.path());
        a.state.credentials = cred::make_secret_service_store();
        b.state.credentials = cred::make_secret_service_store();
        const auto file = numbered(300, "shared ", book::Store::credman);
        wait_import(a, file, "pw ");
        wait_import(b, file, "pw ");
        Answer first, second;
        const auto held = longest_hold(data.path(), [&] {
            std::thread other([&] { second = apply_now(b, "{}"); });
            first = apply_now(a, "{}");
            other.join();
        });
        print("two launchers importing one 300-entry file at once", held, first);
        std::printf("  and the other: %s\n", second.text.c_str());
    }
}
}  // namespace
}  // namespace pellora::commands
