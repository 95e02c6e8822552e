#include "commands/import_commands.hpp"
#include "commands/entry_credentials.hpp"

#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "testkit/lock_tries.hpp"
#include "testkit/processes.hpp"
#include "testkit/memory.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "testkit/unlocked_vault.hpp"
#include "cred/credentials.hpp"
#include "store/atomic_write.hpp"
#include "book/owed_passwords.hpp"
#include "transfer/export_file.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "pin/pin_file.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "windows/window_events.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

book::Entry entry(std::string id, std::string address, book::Store store = book::Store::none, std::string name = "n",
                  std::string user = "admin") {
    return book::Entry{std::move(id), std::move(name), std::move(address), std::move(user), store, ""};
}

// The credential store of the tests, whose writes fail a given number of times first, as a keyring that is
// briefly unavailable does; the first failure calls on_failure, for a test to act at that moment.
class FlakyStore final : public cred::CredentialStore {
public:
    cred::FakeStore kept;
    int failing_writes = 0;
    std::function<void()> on_failure;

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        if (failing_writes > 0) {
            --failing_writes;
            if (on_failure) std::exchange(on_failure, nullptr)();
            return cred::platform_failure("the keyring is not there (os error 2)");
        }
        return kept.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        return kept.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override { return kept.remove(target); }
};

// A door that the writes of a test's credential store wait at until the test opens it, as a locked keyring waiting
// for the person's answer to its prompt holds them; the first opening decides whether they then fail.
class WriteGate {
public:
    // Waits until the gate is open; whether the writes are to fail.
    bool pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return failing_;
    }
    // Whether a write came in within 30 s.
    bool entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ > 0; });
    }
    // The first call decides; later ones change nothing.
    void open(bool failing) {
        std::lock_guard lock(mutex_);
        if (open_) return;
        open_ = true;
        failing_ = failing;
        changed_.notify_all();
    }
    // Opens the gate when a test ends early, before its process is taken down.
    struct Finally {
        WriteGate& gate;
        ~Finally() { gate.open(false); }
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
    bool failing_ = false;
};

// The credential store of the tests whose writes hold the caller inside until the test lets them go, as a locked
// keyring waiting for the person's answer to its prompt does; then each keeps its password, or fails when told to.
class HeldStore final : public cred::CredentialStore {
public:
    cred::FakeStore kept;

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        if (gate_.pass()) return cred::platform_failure("the keyring is locked (os error 1)");
        return kept.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        return kept.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override { return kept.remove(target); }

    bool entered() { return gate_.entered(); }
    void let_go(bool failing) { gate_.open(failing); }

    // Lets the writes go when a test ends early, before its process is taken down.
    struct Finally {
        HeldStore& store;
        ~Finally() { store.let_go(false); }
    };

private:
    WriteGate gate_;
};

// The credential store of the tests whose n-th write throws, as an allocation that fails inside the apply does.
class ThrowingStore final : public cred::CredentialStore {
public:
    cred::FakeStore kept;
    int throw_at = 0;  // 0: none throws

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        if (++writes_ == throw_at) throw std::bad_alloc();
        return kept.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        return kept.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override { return kept.remove(target); }

private:
    int writes_ = 0;
};

// A call sent off without waiting for it; its answer is awaited later, for up to 30 s.
class Sent {
public:
    Sent(Dispatcher& dispatcher, const std::string& command, const std::string& arguments) {
        EXPECT_TRUE(dispatcher.dispatch(Call{command, arguments, "main", [box = box_](Answer a) {
                                                 std::lock_guard lock(box->mutex);
                                                 box->answer = std::move(a);
                                                 box->arrived.notify_all();
                                             }}));
    }
    bool answered() {
        std::lock_guard lock(box_->mutex);
        return box_->answer.has_value();
    }
    std::string answer() {
        std::unique_lock lock(box_->mutex);
        box_->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return box_->answer.has_value(); });
        if (!box_->answer) return "no answer";
        return box_->answer->ok ? box_->answer->text : "refused: " + box_->answer->text;
    }

private:
    // Shared with the answer's callback, which may come after the test has given up on it.
    struct Box {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<Answer> answer;
    };
    std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

class ImportCommands : public ::testing::Test {
protected:
    // A process over a folder of its own whose credential store holds its writes (HeldStore), with one new
    // entry and its password waiting to be imported.
    struct HeldProcess {
        testkit::TempDir here;
        Process p{here.path()};
        HeldStore& store = hold(p);
        HeldStore::Finally finally{store};

        static HeldStore& hold(Process& p) {
            auto held = std::make_unique<HeldStore>();
            HeldStore& store = *held;
            p.state.credentials = std::move(held);
            wait(p, {entry("x1", "10.0.0.1", book::Store::credman, "one")}, {{"x1", "p1"}});
            return store;
        }
    };

    testkit::TempDir dir;
    fs::path book_path = dir / "addressbook.json";

    void plant(const std::vector<book::Entry>& entries) {
        testkit::write_file(book_path, book::book_text(entries, {}));
    }
    std::vector<book::Entry> on_disk() {
        auto book = book::read_book(book_path);
        EXPECT_TRUE(book) << book.error();
        return book ? book->entries : std::vector<book::Entry>{};
    }
    std::string book_file() { return fs::exists(book_path) ? testkit::read_file(book_path) : "(none)"; }

    static void wait(Process& p, std::vector<book::Entry> entries, std::map<std::string, std::string> passwords = {}) {
        transfer::Payload payload;
        payload.entries = std::move(entries);
        for (auto& [id, password] : passwords) payload.passwords.emplace(id, cred::Secret(password));
        auto held = p.state.pending_import.lock();
        ASSERT_TRUE(held);
        (*held)->replace(transfer::PendingImport(std::move(payload)));
    }
    static bool pending(Process& p) {
        auto held = p.state.pending_import.lock();
        return held && (*held)->waiting.has_value();
    }
    // The vault side of the process, through these four alone.
    static void unlock(Process& p) { p.vault.unlock(); }
    static void keep_in_vault(Process& p, const std::string& id, const std::string& password) {
        p.vault.keep(id, password);
    }
    static std::string in_vault(Process& p, const std::string& id) { return p.vault.in_file(id); }
    static std::size_t vault_size(Process& p) { return p.vault.in_file().size(); }

    static std::string credential(cred::FakeStore& store, const std::string& id) {
        auto blob = store.blob(id + ".Kelvra Pellora");
        if (!blob) return "(none)";
        auto text = cred::text_from_utf16le(*blob);
        return text ? text->text() : "(bad)";
    }
};

constexpr const char* passphrase = "correct horse battery";

// The arguments of a preview of these entries and passwords, sealed as an export is.
std::string preview_args(const std::vector<book::Entry>& entries, std::map<std::string, std::string> passwords = {},
                         const std::string& pass = passphrase) {
    transfer::Payload payload{entries, {}};
    for (auto& [id, password] : passwords) payload.passwords.emplace(id, cred::Secret(password));
    auto text = transfer::seal_export(payload, passphrase, sealed::system_random());
    EXPECT_TRUE(text) << text.error();
    json::Writer args;
    args.begin_object().member("text", text ? *text : "").member("passphrase", pass).end_object();
    return args.take();
}

TEST_F(ImportCommands, ThePreviewAnswersThePlanAndKeepsTheFileWaiting) {
    plant({entry("m1", "10.0.0.1", book::Store::credman, "one"), entry("m2", "10.0.0.2", book::Store::none, "two")});
    Process p(dir.path());
    const std::string before = book_file();
    EXPECT_EQ(p.text("book_import_preview", preview_args({entry("x1", "10.0.0.9", book::Store::vault, "<b>new</b>"),
                                                          entry("t1", "10.0.0.1", book::Store::vault, "one, there"),
                                                          entry("m2", "10.0.0.2", book::Store::none, "two"),
                                                          entry("x1", "10.0.0.8", book::Store::none)},
                                                         {{"x1", "a"}, {"t1", "b"}, {"m2", "c"}, {"zz", "d"}})),
              R"({"items":[{"kind":"new","theirs":{"id":"x1","name":"<b>new</b>","address":"10.0.0.9","user":"admin",)"
              R"("store":"vault","group":""}},{"kind":"conflict","mine":{"id":"m1","name":"one","address":"10.0.0.1",)"
              R"("user":"admin","store":"credman","group":""},"theirs":{"id":"t1","name":"one, there",)"
              R"("address":"10.0.0.1","user":"admin","store":"vault","group":""}},{"kind":"same","id":"m2"},)"
              R"({"kind":"twice","theirs":{"id":"x1","name":"n","address":"10.0.0.8","user":"admin","store":"none",)"
              R"("group":""}}],"passwords":2})");
    EXPECT_TRUE(pending(p));
    EXPECT_EQ(book_file(), before);  // nothing written before the apply
    EXPECT_EQ(p.credentials->size(), 0u);
}

// A wrong file of 100 MiB that starts as a JSON object (the page hands such a file over whole, since it may be a sealed
// record) is refused with the sentence, and the command's road from the call's text, handed over as the bridge hands
// it, to the refusal holds few copies of it: the process grows by less than three times the file's size.
TEST_F(ImportCommands, ALargeWrongFileIsRefusedWithFewCopiesOfIt) {
    if (!testkit::memory_tells) GTEST_SKIP() << "memory says nothing under the sanitizers";
    Process p(dir.path());
    constexpr std::size_t size = 100u << 20;
    std::string arguments;
    {
        json::Writer args;
        args.begin_object()
            .member("text", "{\"entries\": \"" + std::string(size - 16, 'x') + "\"}")
            .member("passphrase", "any passphrase")
            .end_object();
        arguments = args.take();
    }
    const testkit::PeakGrowth growth;
    const Answer answer = testing::call_and_wait(p.dispatcher, "book_import_preview", std::move(arguments));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, said::export_not_ours);
    EXPECT_LT(growth.bytes(), 3 * size);
    EXPECT_FALSE(pending(p));
}

TEST_F(ImportCommands, AWrongPassphraseKeepsTheEarlierImportAndANewPreviewReplacesIt) {
    Process p(dir.path());
    EXPECT_EQ(p.text("book_import_preview", preview_args({entry("a", "10.0.0.1")})),
              R"({"items":[{"kind":"new","theirs":{"id":"a","name":"n","address":"10.0.0.1","user":"admin",)"
              R"("store":"none","group":""}}],"passwords":0})");
    EXPECT_EQ(p.text("book_import_preview", preview_args({entry("b", "10.0.0.2")}, {}, "correct horse batterY")),
              "refused: The passphrase is wrong, or the file has been altered.");
    EXPECT_EQ(p.text("book_import_preview", R"({"text":"{\"format\":1}","passphrase":"x"})"),
              "refused: This file is not an address book exported by this app.");
    EXPECT_EQ(p.call("book_import_preview", preview_args({entry("c", "10.0.0.3")}), "router-2").text,
              "not from this window");
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), R"({"written":1,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(on_disk().at(0).address, "10.0.0.1");

    EXPECT_EQ(p.text("book_import_preview", preview_args({entry("d", "10.0.0.4")})).rfind("{\"items\"", 0), 0u);
    EXPECT_EQ(p.text("book_import_preview", preview_args({})), R"({"items":[],"passwords":0})");
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), R"({"written":0,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(on_disk().size(), 1u);
    EXPECT_FALSE(pending(p));
}

TEST_F(ImportCommands, NothingWaitingAndCancellingNothing) {
    Process p(dir.path());
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"),
              "refused: There is no import waiting: choose the file again.");
    EXPECT_EQ(p.text("book_import_cancel", "{}"), "null");
    wait(p, {entry("a", "10.0.0.1")});
    EXPECT_EQ(p.text("book_import_cancel", "{}"), "null");
    EXPECT_FALSE(pending(p));
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"),
              "refused: There is no import waiting: choose the file again.");
    EXPECT_EQ(book_file(), "(none)");
}

TEST_F(ImportCommands, WritesWhatThePersonChoseWithThePasswordsInTheirStores) {
    plant({entry("m1", "10.0.0.1", book::Store::credman, "one"), entry("m2", "10.0.0.2", book::Store::none, "two"),
           entry("m3", "10.0.0.3", book::Store::none, "three")});
    Process p(dir.path());
    unlock(p);
    p.credentials->write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("old"));
    wait(p,
         {entry("x1", "10.0.0.1", book::Store::vault, "one, moved"),  // conflict with m1 by address and user: replaced
          entry("m2", "10.0.0.9", book::Store::none, "two, elsewhere"),  // conflict with m2 by id: kept
          entry("x3", "10.0.0.3", book::Store::none, "three"),           // same
          entry("x4", "10.0.0.4", book::Store::credman, "four"),         // new, password to the credential store
          entry("x5", "10.0.0.5", book::Store::vault, "five"),           // new, password to the vault
          entry("x6", "10.0.0.6", book::Store::credman, "six"),          // new without a password: store none
          entry("x4", "10.0.0.7", book::Store::none, "twice")},
         {{"x1", "p1"}, {"x4", "p4"}, {"x5", "p5"}, {"x3", "never"}, {"zz", "never"}});
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"x1":"replace","m2":{"keep":null},"x3":"replace"}})"),
              R"({"written":4,"kept":1,"same":1,"twice":1})");
    EXPECT_FALSE(pending(p));

    auto disk = on_disk();
    ASSERT_EQ(disk.size(), 6u);
    EXPECT_EQ(disk[0], entry("m1", "10.0.0.1", book::Store::vault, "one, moved"));
    EXPECT_EQ(disk[1], entry("m2", "10.0.0.2", book::Store::none, "two"));
    EXPECT_EQ(disk[2], entry("m3", "10.0.0.3", book::Store::none, "three"));
    std::map<std::string, book::Entry> added;
    for (std::size_t i = 3; i < disk.size(); ++i) {
        EXPECT_TRUE(std::regex_match(disk[i].id, std::regex("[0-9a-f]{16}"))) << disk[i].id;
        added[disk[i].name] = disk[i];
    }
    EXPECT_EQ(added.at("four").store, book::Store::credman);
    EXPECT_EQ(added.at("five").store, book::Store::vault);
    EXPECT_EQ(added.at("six").store, book::Store::none);

    EXPECT_EQ(in_vault(p, "m1"), "p1");
    EXPECT_EQ(credential(*p.credentials, "m1"), "(none)");  // the former copy left its store
    EXPECT_EQ(credential(*p.credentials, added.at("four").id), "p4");
    EXPECT_EQ(in_vault(p, added.at("five").id), "p5");
    EXPECT_EQ(vault_size(p), 2u);
    EXPECT_EQ(p.credentials->size(), 1u);

    const std::string after = book_file();
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"x1":"replace"}})"),
              "refused: There is no import waiting: choose the file again.");
    EXPECT_EQ(book_file(), after);
}

TEST_F(ImportCommands, AVaultPasswordWaitsForTheVaultWithNothingWritten) {
    plant({entry("m1", "10.0.0.1", book::Store::vault)});
    Process p(dir.path());
    const std::string before = book_file();
    wait(p, {entry("x1", "10.0.0.9", book::Store::credman, "first"), entry("x2", "10.0.0.8", book::Store::vault)},
         {{"x1", "a"}, {"x2", "b"}});
    EXPECT_EQ(p.text("book_import_apply", "{\"choices\":{}}"), "refused: Unlock (or create) the vault first.");
    EXPECT_EQ(book_file(), before);
    EXPECT_EQ(p.credentials->size(), 0u);
    EXPECT_TRUE(pending(p));

    unlock(p);
    EXPECT_EQ(p.text("book_import_apply", "{\"choices\":{}}"), R"({"written":2,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(on_disk().size(), 3u);
    EXPECT_EQ(vault_size(p), 1u);
}

TEST_F(ImportCommands, ARemovalFromALockedVaultIsNoReasonToWait) {
    // The replaced entry's password moves from the vault to the credential store: the vault's copy stays while
    // the vault is locked, and the import goes ahead.
    plant({entry("m1", "10.0.0.1", book::Store::vault)});
    Process p(dir.path());
    wait(p, {entry("m1", "10.0.0.1", book::Store::credman, "renamed")}, {{"m1", "c"}});
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"replace"}})"),
              R"({"written":1,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(credential(*p.credentials, "m1"), "c");
    EXPECT_EQ(on_disk().at(0).store, book::Store::credman);
}

TEST_F(ImportCommands, ARefusedEntryKeepsTheOnesBeforeItAndTheImportWaiting) {
    Process p(dir.path());
    unlock(p);
    wait(p,
         {entry("x1", "10.0.0.1", book::Store::vault, "one"), entry("x2", "10.0.0.2"), entry("x3", "10.0.0.3:0"),
          entry("x4", "10.0.0.4")},
         {{"x1", "p1"}});
    EXPECT_EQ(p.text("book_import_apply", "{\"choices\":{}}"), "refused: \"0\" is not a port (1-65535)");
    EXPECT_TRUE(pending(p));
    auto disk = on_disk();
    ASSERT_EQ(disk.size(), 2u);
    EXPECT_EQ(in_vault(p, disk[0].id), "p1");

    // Applying again plans against the book that now holds the first two: no duplicates, the same refusal.
    EXPECT_EQ(p.text("book_import_apply", "{\"choices\":{}}"), "refused: \"0\" is not a port (1-65535)");
    EXPECT_EQ(on_disk(), disk);
    EXPECT_EQ(p.text("book_import_cancel", "{}"), "null");
    EXPECT_FALSE(pending(p));
}

TEST_F(ImportCommands, APasswordStepThatFailsLeavesEverythingAsItWasAndTheNextApplyLandsWhole) {
    auto flaky = std::make_unique<FlakyStore>();
    FlakyStore& store = *flaky;
    Process p(dir.path());
    p.state.credentials = std::move(flaky);
    store.failing_writes = 1;
    plant({entry("m1", "10.0.0.1", book::Store::vault)});
    unlock(p);
    keep_in_vault(p, "m1", "old");
    wait(p,
         {entry("x0", "10.0.0.5", book::Store::none, "plain"), entry("x1", "10.0.0.2", book::Store::credman, "new one"),
          entry("m1", "10.0.0.1", book::Store::credman, "moved"), entry("x2", "10.0.0.3", book::Store::vault, "last")},
         {{"x1", "p1"}, {"m1", "pm"}, {"x2", "p2"}});

    const std::string before = book_file();
    const auto refused = p.call("book_import_apply", R"({"choices":{"m1":"replace"}})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.rfind("Credential Manager: ", 0), 0u) << refused.text;
    EXPECT_TRUE(pending(p));
    // Nothing of the import stays: the book keeps its bytes, the vault its password, and no store holds one
    // of the file's.
    EXPECT_EQ(book_file(), before);
    EXPECT_EQ(store.kept.size(), 0u);
    EXPECT_EQ(in_vault(p, "m1"), "old");
    EXPECT_EQ(vault_size(p), 1u);

    // Applied again, everything is written as it would have been the first time.
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"replace"}})"),
              R"({"written":4,"kept":0,"same":0,"twice":0})");
    const auto after = on_disk();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].name, "moved");
    EXPECT_EQ(credential(store.kept, after[2].id), "p1");
    EXPECT_EQ(after[0].id, "m1");  // replaced into the credential store: under its own id
    EXPECT_EQ(credential(store.kept, "m1"), "pm");
    EXPECT_EQ(in_vault(p, "m1"), "(none)");  // the former copy went once its new one was kept
    EXPECT_EQ(in_vault(p, after[3].id), "p2");
    EXPECT_FALSE(pending(p));
}

// The entries of the book that lack their password where their store says, by name.
std::vector<std::string> without_password(const std::vector<book::Entry>& disk, cred::FakeStore& credentials,
                                          const std::map<std::string, std::string>& vault) {
    std::vector<std::string> missing;
    for (const book::Entry& e : disk) {
        const bool kept = e.store == book::Store::none || (e.store == book::Store::vault && vault.contains(e.id)) ||
                          (e.store == book::Store::credman && credentials.blob(e.id + ".Kelvra Pellora"));
        if (!kept) missing.push_back(e.name);
    }
    return missing;
}

// The credential store failing from the first call on: nothing is written, the vault's passwords included, and
// the import lands whole later, by applying again or by cancelling and importing the same file again.
TEST_F(ImportCommands, AFailingCredentialStoreWritesNothingAndTheImportLandsLater) {
    const std::vector<book::Entry> file{entry("e1", "10.0.0.1", book::Store::vault, "one"),
                                        entry("e2", "10.0.0.2", book::Store::credman, "two"),
                                        entry("e3", "10.0.0.3", book::Store::vault, "three"),
                                        entry("e4", "10.0.0.4", book::Store::none, "four"),
                                        entry("e5", "10.0.0.5", book::Store::credman, "five")};
    const std::map<std::string, std::string> passwords{{"e1", "pa"}, {"e2", "pb"}, {"e3", "pc"}, {"e5", "pe"}};
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled, then the same file again" : "applied again");
        testkit::TempDir here;
        Process p(here.path());
        unlock(p);
        EXPECT_EQ(p.text("book_import_preview", preview_args(file, passwords)).rfind("{\"items\"", 0), 0u);
        p.credentials->fail_with(cred::platform_failure("the keyring is not there (os error 2)"));
        // A store that refuses a write may have made it all the same; this one cannot even be read to tell, so
        // the give-back of that write waits for its next write, and the refusal says so.
        EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"),
                  "refused: Credential Manager: Platform secure storage failure: the keyring is not there (os error "
                  "2). " +
                      std::string(said::not_given_back_yet));
        EXPECT_FALSE(fs::exists(here / "addressbook.json"));
        EXPECT_EQ(vault_size(p), 0u);
        p.credentials->fail_with(std::nullopt);
        EXPECT_EQ(p.credentials->size(), 0u);

        if (cancel) {
            EXPECT_EQ(p.text("book_import_cancel", "{}"), "null");
            EXPECT_EQ(p.text("book_import_preview", preview_args(file, passwords)).rfind("{\"items\"", 0), 0u);
        }
        EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), R"({"written":5,"kept":0,"same":0,"twice":0})");
        const auto disk = book::read_book(here / "addressbook.json")->entries;
        ASSERT_EQ(disk.size(), 5u);
        EXPECT_EQ(in_vault(p, disk[0].id), "pa");
        EXPECT_EQ(credential(*p.credentials, disk[1].id), "pb");
        EXPECT_EQ(in_vault(p, disk[2].id), "pc");
        EXPECT_EQ(credential(*p.credentials, disk[4].id), "pe");
        EXPECT_EQ(without_password(disk, *p.credentials, p.vault.in_file()), std::vector<std::string>{});
        EXPECT_FALSE(pending(p));
    }
}

// A move into the vault whose vault step fails (vault.json cannot be written): the book keeps the entry as it
// was and the credential store its password; applied again once the vault can be written, the move lands and
// the former copy goes.
TEST_F(ImportCommands, AFailedVaultStepLeavesTheEntryWhereItWas) {
    testkit::TempDir here;
    testkit::write_file(here / "addressbook.json",
                        book::book_text({entry("m1", "10.0.0.1", book::Store::credman, "here")}, {}));
    const std::string before = testkit::read_file(here / "addressbook.json");
    Process p(here.path());
    unlock(p);
    p.credentials->write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("old"));
    wait(p, {entry("m1", "10.0.0.1", book::Store::vault, "there")}, {{"m1", "new"}});

    const fs::path obstacle = here / ("vault.tmp" + std::to_string(::getpid()));
    fs::create_directory(obstacle);
    const auto refused = p.call("book_import_apply", R"({"choices":{"m1":"replace"}})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.rfind("cannot ", 0), 0u) << refused.text;
    fs::remove(obstacle);
    EXPECT_EQ(testkit::read_file(here / "addressbook.json"), before);
    EXPECT_EQ(in_vault(p, "m1"), "(none)");
    EXPECT_EQ(credential(*p.credentials, "m1"), "old");
    EXPECT_TRUE(pending(p));

    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"replace"}})"),
              R"({"written":1,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(book::read_book(here / "addressbook.json")->entries,
              std::vector<book::Entry>{entry("m1", "10.0.0.1", book::Store::vault, "there")});
    EXPECT_EQ(in_vault(p, "m1"), "new");
    EXPECT_EQ(credential(*p.credentials, "m1"), "(none)");
    EXPECT_FALSE(pending(p));
}

// The book cannot be written once the passwords are in: the passwords just kept for entries the book does not
// name there go again, the book and the password the replaced entry keeps stay as they were, and the import
// waits; applied again once the book can be written, everything lands.
TEST_F(ImportCommands, ABookThatCannotBeWrittenTakesBackThePasswordsJustKept) {
    testkit::TempDir here;
    const std::vector<book::Entry> before{entry("m1", "10.0.0.1", book::Store::credman, "here")};
    testkit::write_file(here / "addressbook.json", book::book_text(before, {}));
    Process p(here.path());
    unlock(p);
    p.credentials->write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("old"));
    wait(p,
         {entry("x1", "10.0.0.2", book::Store::vault, "one"), entry("x2", "10.0.0.3", book::Store::credman, "two"),
          entry("m1", "10.0.0.1", book::Store::vault, "there")},
         {{"x1", "p1"}, {"x2", "p2"}, {"m1", "pm"}});

    const fs::path obstacle = here / ("addressbook.tmp" + std::to_string(::getpid()));
    fs::create_directory(obstacle);
    const auto refused = p.call("book_import_apply", R"({"choices":{"m1":"replace"}})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.rfind("cannot write ", 0), 0u) << refused.text;
    EXPECT_EQ(book::read_book(here / "addressbook.json")->entries, before);
    EXPECT_EQ(vault_size(p), 0u);
    EXPECT_EQ(p.credentials->size(), 1u);
    EXPECT_EQ(credential(*p.credentials, "m1"), "old");
    EXPECT_TRUE(pending(p));

    fs::remove(obstacle);
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"replace"}})"),
              R"({"written":3,"kept":0,"same":0,"twice":0})");
    const auto disk = book::read_book(here / "addressbook.json")->entries;
    ASSERT_EQ(disk.size(), 3u);
    EXPECT_EQ(disk[0], entry("m1", "10.0.0.1", book::Store::vault, "there"));
    EXPECT_EQ(in_vault(p, "m1"), "pm");
    EXPECT_EQ(credential(*p.credentials, "m1"), "(none)");  // the former copy goes once the book names the new one
    EXPECT_EQ(in_vault(p, disk[1].id), "p1");
    EXPECT_EQ(credential(*p.credentials, disk[2].id), "p2");
    EXPECT_EQ(without_password(disk, *p.credentials, p.vault.in_file()), std::vector<std::string>{});
    EXPECT_FALSE(pending(p));
}

// A conflict replaced within its own store (the file's password takes the place of the entry's own) whose apply
// is refused afterwards: the entry's own password is in its store again, also once the import is cancelled.
TEST_F(ImportCommands, AReplacedPasswordInItsOwnStoreIsGivenBackWhenTheApplyIsRefused) {
    struct Case {
        const char* what;
        book::Store store;
        bool later_step_fails;  // else the book cannot be written
    };
    const Case cases[] = {
        {"credential store, the book cannot be written", book::Store::credman, false},
        {"vault, the book cannot be written", book::Store::vault, false},
        {"vault, a later password step fails", book::Store::vault, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir here;
        const std::vector<book::Entry> before{entry("m1", "10.0.0.1", c.store, "here")};
        testkit::write_file(here / "addressbook.json", book::book_text(before, {}));
        Process p(here.path());
        unlock(p);
        if (c.store == book::Store::vault)
            keep_in_vault(p, "m1", "old");
        else
            p.credentials->write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("old"));
        std::vector<book::Entry> file{entry("m1", "10.0.0.1", c.store, "there")};
        // A vault password before the credential store's step that fails, and the replaced one after it.
        if (c.later_step_fails)
            file.insert(file.begin(), {entry("x0", "10.0.0.2", book::Store::vault, "zero"),
                                       entry("x1", "10.0.0.3", book::Store::credman, "one")});
        wait(p, file, {{"m1", "new"}, {"x0", "p0"}, {"x1", "p1"}});

        const fs::path obstacle = here / ("addressbook.tmp" + std::to_string(::getpid()));
        if (c.later_step_fails)
            p.credentials->fail_with(cred::platform_failure("the keyring is not there (os error 2)"));
        else
            fs::create_directory(obstacle);
        const auto refused = p.call("book_import_apply", R"({"choices":{"m1":"replace"}})");
        ASSERT_FALSE(refused.ok);
        p.credentials->fail_with(std::nullopt);
        const auto disk = book::read_book(here / "addressbook.json")->entries;
        EXPECT_EQ(disk, before);
        EXPECT_EQ(vault_size(p), c.store == book::Store::vault ? 1u : 0u);
        if (!c.later_step_fails) {
            EXPECT_EQ(refused.text.rfind("cannot write ", 0), 0u) << refused.text;
            fs::remove(obstacle);
        }

        EXPECT_EQ(p.text("book_import_cancel", "{}"), "null");
        const std::string own = c.store == book::Store::vault ? in_vault(p, "m1") : credential(*p.credentials, "m1");
        EXPECT_EQ(own, "old");
        EXPECT_EQ(p.credentials->size(), c.store == book::Store::credman ? 1u : 0u);
    }
}

// An exception inside the apply (an allocation that fails while a password is kept) leaves it with the import
// still waiting and every password it had kept taken back; applied again, everything lands.
TEST_F(ImportCommands, AnExceptionInsideTheApplyKeepsTheImportAndTakesBackWhatItPut) {
    testkit::TempDir here;
    const std::vector<book::Entry> before{entry("m1", "10.0.0.1", book::Store::credman, "here")};
    testkit::write_file(here / "addressbook.json", book::book_text(before, {}));
    Process p(here.path());
    auto throwing = std::make_unique<ThrowingStore>();
    ThrowingStore& store = *throwing;
    p.state.credentials = std::move(throwing);
    unlock(p);
    store.kept.write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("old"));
    store.throw_at = 2;  // the replace is the first write, the new entry's the second
    wait(p,
         {entry("x0", "10.0.0.2", book::Store::vault, "zero"), entry("m1", "10.0.0.1", book::Store::credman, "there"),
          entry("x2", "10.0.0.3", book::Store::credman, "two")},
         {{"x0", "p0"}, {"m1", "new"}, {"x2", "p2"}});

    const auto refused = p.call("book_import_apply", R"({"choices":{"m1":"replace"}})");
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("panicked"), std::string::npos) << refused.text;
    EXPECT_TRUE(pending(p));
    EXPECT_EQ(book::read_book(here / "addressbook.json")->entries, before);
    for (const auto& left : fs::directory_iterator(here.path()))
        EXPECT_EQ(left.path().filename().string().find("addressbook.owed"), std::string::npos) << left.path();
    EXPECT_EQ(vault_size(p), 0u);
    EXPECT_EQ(credential(store.kept, "m1"), "old");
    EXPECT_EQ(store.kept.size(), 1u);

    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"replace"}})"),
              R"({"written":3,"kept":0,"same":0,"twice":0})");
    const auto disk = book::read_book(here / "addressbook.json")->entries;
    ASSERT_EQ(disk.size(), 3u);
    // The replaced entry kept its id, its item written over.
    EXPECT_EQ(disk[0].id, "m1");
    EXPECT_EQ(credential(store.kept, "m1"), "new");
    EXPECT_EQ(without_password(disk, store.kept, p.vault.in_file()), std::vector<std::string>{});
    EXPECT_FALSE(pending(p));
}

// A copy in the credential store of an entry kept in the vault, as an import stopped between writing the book and
// removing the former copies leaves it, goes when an apply finds the entry the same, or a save saves it, once
// vault.json holds that same password.
TEST_F(ImportCommands, AStrayCredentialStoreCopyGoesWhenAnApplyOrASaveFindsTheEntryInTheVault) {
    for (const bool by_save : {false, true}) {
        SCOPED_TRACE(by_save ? "a save" : "an apply");
        testkit::TempDir here;
        const book::Entry kept = entry("m1", "10.0.0.1", book::Store::vault, "here");
        testkit::write_file(here / "addressbook.json", book::book_text({kept}, {}));
        Process p(here.path());
        unlock(p);
        keep_in_vault(p, "m1", "mine");
        p.credentials->write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("mine"));
        if (by_save) {
            EXPECT_EQ(p.text("book_save", R"({"req":{"entry":{"id":"m1","name":"here","address":"10.0.0.1",)"
                                          R"("user":"admin","store":"vault","group":""}}})"),
                      R"({"id":"m1","name":"here","address":"10.0.0.1","user":"admin","store":"vault","group":""})");
        } else {
            wait(p, {kept}, {{"m1", "mine"}});
            EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), R"({"written":0,"kept":0,"same":1,"twice":0})");
        }
        // A save from the vault to the vault makes no call to the credential store: the copy is left for what owes it.
        EXPECT_EQ(credential(*p.credentials, "m1"), by_save ? "mine" : "(none)");
        EXPECT_EQ(in_vault(p, "m1"), "mine");
    }
}

// The process's real vault, with a moment just before and just after each change of many passwords at once for a
// test to act in (another launcher's save, a disk that fills up, a lock), as a person or another process could.
class VaultWithMoments final : public book::VaultAccess {
public:
    explicit VaultWithMoments(vault::VaultSlot& slot) : real_(slot) {}
    std::function<void()> before_change_all;
    std::function<void()> after_change_all;

    Result<bool> unlocked() override { return real_.unlocked(); }
    Result<std::optional<cred::Secret>> read(const std::string& id) override { return real_.read(id); }
    Result<std::optional<cred::Secret>> read_current(const std::string& id) override { return real_.read_current(id); }
    Result<void> reload() override { return real_.reload(); }
    Result<void> put(const std::string& id, const cred::Secret& password) override { return real_.put(id, password); }
    Result<void> remove(const std::string& id) override { return real_.remove(id); }
    Result<Before> change_all(const std::vector<Change>& changes) override {
        if (before_change_all) std::exchange(before_change_all, nullptr)();
        auto changed = real_.change_all(changes);
        if (changed && after_change_all) std::exchange(after_change_all, nullptr)();
        return changed;
    }
    Result<std::string> tag(std::string_view id, const cred::Secret& password) override {
        return real_.tag(id, password);
    }
    Result<bool> holds_tagged(const std::string& id, std::string_view tag) override {
        return real_.holds_tagged(id, tag);
    }
    Result<void> give_back(std::vector<book::GiveBack> back) override { return real_.give_back(std::move(back)); }
    Result<std::unique_ptr<FileHold>> hold_file() override { return real_.hold_file(); }
    Result<void> keep_former(const std::filesystem::path& book_path,
                             const std::vector<book::Versions>& deciding) override {
        return real_.keep_former(book_path, deciding);
    }
    Result<void> settle_former(bool committed) override { return real_.settle_former(committed); }

private:
    vault::SlotPasswords real_;
};

// Another launcher on the same data folder, as far as vault.json goes: its own slot, unlocked with the same key.
struct OtherLauncher {
    vault::VaultSlot slot;
    vault::SlotPasswords passwords{slot};
    explicit OtherLauncher(Process& p) {
        auto held = p.state.vault.lock();
        const vault::Vault& vault = ***held;
        **slot.lock() = vault::Vault{vault.path, vault.kdf, vault.key.copy(), {}};
    }
};

std::string save_args(const std::string& id, const char* store, const std::string& password) {
    json::Writer args;
    args.begin_object().key("req").begin_object().key("entry").begin_object();
    args.member("id", id).member("name", "saved").member("address", "10.0.9.9").member("user", "admin");
    args.member("store", store).member("group", "").end_object().member("password", password).end_object();
    args.end_object();
    return args.take();
}

// A credential-store step that fails after a vault entry in the file: the vault is sealed only after the
// credential store's steps, and not at all when one of them failed, so the entry replaced in the vault keeps
// its own password even when vault.json cannot be written at that moment.
TEST_F(ImportCommands, AFailingCredentialStoreStepLeavesTheVaultsReplacedPasswordWhenTheVaultCannotBeWritten) {
    testkit::TempDir here;
    const std::vector<book::Entry> before{entry("m1", "10.0.0.1", book::Store::vault, "here")};
    testkit::write_file(here / "addressbook.json", book::book_text(before, {}));
    Process p(here.path());
    unlock(p);
    keep_in_vault(p, "m1", "old");
    wait(p,
         {entry("x0", "10.0.0.2", book::Store::vault, "zero"), entry("m1", "10.0.0.1", book::Store::vault, "there"),
          entry("x1", "10.0.0.3", book::Store::credman, "one")},
         {{"x0", "p0"}, {"m1", "new"}, {"x1", "p1"}});

    // The credential store fails, and vault.json cannot be written from that moment on.
    const fs::path obstacle = here / ("vault.tmp" + std::to_string(::getpid()));
    auto flaky = std::make_unique<FlakyStore>();
    flaky->failing_writes = 1;
    flaky->on_failure = [&] { fs::create_directory(obstacle); };
    p.state.credentials = std::move(flaky);
    const auto refused = p.call("book_import_apply", R"({"choices":{"m1":"replace"}})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.find(said::not_given_back_yet), std::string::npos) << refused.text;
    EXPECT_EQ(book::read_book(here / "addressbook.json")->entries.at(0), before[0]);
    EXPECT_EQ(in_vault(p, "m1"), "old");

    fs::remove(obstacle);
    EXPECT_EQ(p.text("book_save", save_args("", "vault", "o")).rfind("{\"id\"", 0), 0u);
    EXPECT_EQ(in_vault(p, "m1"), "old");
    EXPECT_TRUE(pending(p));
}

// A refused apply gives back what it wrote over: the vault's former file goes back in place at once, under the lock
// the apply holds, however the vault's seal or its unlocked map fares (no other launcher's save comes between its
// seal and that); a credential store that cannot take its former copy back now leaves it to the store's next open,
// the refusal says so, and that open puts it back before this process's next write of the store.
TEST_F(ImportCommands, AGiveBackThatCannotBeMadeIsSaidAndMadeBeforeTheStoresNextWriteButNeverOverAnotherSave) {
    enum class Store { credentials, vault };
    enum class Obstacle { none, store_fails, vault_locked };
    struct Case {
        const char* what;
        Store store;  // where the replaced entry's password lives
        Obstacle obstacle;
        bool other_saves;        // another launcher saves the entry's password before the give-back
        const char* afterwards;  // the entry's password after this process's next write of its store
    };
    const Case cases[] = {
        {"credential store unreachable", Store::credentials, Obstacle::store_fails, false, "old"},
        {"vault.json unwritable", Store::vault, Obstacle::store_fails, false, "old"},
        {"vault locked", Store::vault, Obstacle::vault_locked, false, "old"},
        {"vault, another launcher meets its lock held", Store::vault, Obstacle::none, true, "old"},
        {"vault unwritable, another launcher's save after the refusal", Store::vault, Obstacle::store_fails, true,
         "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir here;
        const book::Store store = c.store == Store::vault ? book::Store::vault : book::Store::credman;
        const std::vector<book::Entry> before{entry("m1", "10.0.0.1", store, "here")};
        const std::string book_text = book::book_text(before, {});
        testkit::write_file(here / "addressbook.json", book_text);
        Process p(here.path());
        auto moments = std::make_unique<VaultWithMoments>(p.state.vault);
        VaultWithMoments& vault = *moments;
        p.state.vault_passwords = std::move(moments);
        unlock(p);
        OtherLauncher other(p);
        auto own = [&] { return c.store == Store::vault ? in_vault(p, "m1") : credential(*p.credentials, "m1"); };
        if (c.store == Store::vault)
            keep_in_vault(p, "m1", "old");
        else
            p.credentials->write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("old"));
        // The vault's new entry first in the file, the replace after it.
        wait(p, {entry("x0", "10.0.0.2", book::Store::vault, "zero"), entry("m1", "10.0.0.1", store, "there")},
             {{"x0", "p0"}, {"m1", "new"}});

        const fs::path vault_obstacle = here / ("vault.tmp" + std::to_string(::getpid()));
        const fs::path book_path = here / "addressbook.json";
        if (c.store == Store::credentials) {
            // The vault's seal is refused after the credential store took the replace; the credential store is
            // unreachable from then on.
            vault.before_change_all = [&] {
                fs::create_directory(vault_obstacle);
                p.credentials->fail_with(cred::platform_failure("the keyring is not there (os error 2)"));
            };
        } else {
            // The book cannot be put in place once the vault's passwords are in.
            vault.after_change_all = [&] {
                fs::remove(book_path);
                fs::create_directories(book_path / "taken");
                if (c.obstacle == Obstacle::store_fails) fs::create_directory(vault_obstacle);
                if (c.obstacle == Obstacle::vault_locked) p.vault.lock();
                if (c.other_saves && c.obstacle == Obstacle::none) {
                    auto taken = store::try_lock(store::vault_lock_path(here / "vault.json"));
                    ASSERT_TRUE(taken) << taken.error();
                    EXPECT_FALSE(taken->has_value()) << "another launcher could change the vault meanwhile";
                }
            };
        }
        const auto refused = p.call("book_import_apply", R"({"choices":{"m1":"replace"}})");
        ASSERT_FALSE(refused.ok);
        const bool kept = c.store == Store::credentials;
        EXPECT_EQ(refused.text.find(said::not_given_back_yet) != std::string::npos, kept) << refused.text;
        EXPECT_TRUE(pending(p));

        // The obstacles go; the book is as it was.
        fs::remove_all(book_path);
        testkit::write_file(book_path, book_text);
        fs::remove(vault_obstacle);
        p.credentials->fail_with(std::nullopt);
        if (c.obstacle == Obstacle::vault_locked) {
            EXPECT_EQ(p.vault.in_file("m1"), "old");  // given back while locked: the former file is back
            unlock(p);
        }
        // The replaced password was written over and waits to be given back; or is back already.
        EXPECT_EQ(own(), kept ? "new" : "old");
        if (c.other_saves && c.obstacle != Obstacle::none) {
            ASSERT_TRUE(other.passwords.put("m1", cred::Secret("theirs")));
        }

        // This process's next write of that store.
        EXPECT_EQ(p.text("book_save", save_args("", c.store == Store::vault ? "vault" : "credman", "s"))
                      .rfind("{\"id\"", 0),
                  0u);
        EXPECT_EQ(own(), c.afterwards);
        // The new entry's password went too: only the entry the book keeps there and the one just saved.
        EXPECT_EQ(vault_size(p), c.store == Store::vault ? 2u : 0u);
        EXPECT_EQ(p.credentials->size(), c.store == Store::vault ? 0u : 2u);
    }
}

// A refused apply whose give-back of a put the credential store cannot take now (the item held nothing before the
// apply wrote over it) leaves that removal to its record, made by the next open of the store under the entry's lock
// as the book then says, never from this process's memory: another launcher that meanwhile saved the same entry into
// the credential store, with the very password typed again, keeps it through this launcher's next write of the store.
TEST_F(ImportCommands, AGiveBackRemovalTheStoreRefusedNeverRemovesAnotherLaunchersSaveOfTheId) {
    for (const book::Store kept : {book::Store::none, book::Store::vault}) {
        SCOPED_TRACE(book::store_word(kept));
        testkit::TempDir here;
        const fs::path book_path = here / "addressbook.json";
        testkit::write_file(book_path, book::book_text({entry("m1", "10.0.0.1", kept, "here")}, {}));
        Process p(here.path());
        auto moments = std::make_unique<VaultWithMoments>(p.state.vault);
        VaultWithMoments& vault = *moments;
        p.state.vault_passwords = std::move(moments);
        unlock(p);
        if (kept == book::Store::vault) keep_in_vault(p, "m1", "old");
        // The vault's new entry first, then the replace into the credential store, written over its empty item early.
        wait(p,
             {entry("x0", "10.0.0.2", book::Store::vault, "zero"),
              entry("m1", "10.0.0.1", book::Store::credman, "there")},
             {{"x0", "p0"}, {"m1", "new"}});
        const fs::path vault_obstacle = here / ("vault.tmp" + std::to_string(::getpid()));
        // The vault's seal is refused; the credential store stops answering from then on.
        vault.before_change_all = [&] {
            fs::create_directory(vault_obstacle);
            p.credentials->fail_with(cred::platform_failure("the keyring is not there (os error 2)"));
        };
        ASSERT_FALSE(p.call("book_import_apply", R"({"choices":{"m1":"replace"}})").ok);
        fs::remove(vault_obstacle);
        p.credentials->fail_with(std::nullopt);
        ASSERT_EQ(credential(*p.credentials, "m1"), "new") << "the give-back was made after all";

        // Another launcher's save of the entry into the credential store, the same password typed: its item, its book.
        testkit::write_file(book_path, book::book_text({entry("m1", "10.0.0.1", book::Store::credman, "here")}, {}));
        p.credentials->write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("new"));

        // This launcher's next write of the store: its open makes what records owe, then its put.
        EXPECT_EQ(p.text("book_save", save_args("", "credman", "s")).rfind("{\"id\"", 0), 0u);
        EXPECT_EQ(credential(*p.credentials, "m1"), "new");
        for (const auto& file : fs::directory_iterator(here.path()))
            EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
    }
}

TEST_F(ImportCommands, ChoicesTakeTheTwoWordsOrTheirObjectFormAndNothingElse) {
    plant({entry("m1", "10.0.0.1")});
    Process p(dir.path());
    wait(p, {entry("m1", "10.0.0.1", book::Store::none, "renamed")});
    const std::string before = book_file();
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"Replace"}})"),
              "refused: invalid args `choices` for command `book_import_apply`: unknown variant `Replace`, expected "
              "`keep` or `replace`");
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":["m1"]})"),
              "refused: invalid args `choices` for command `book_import_apply`: invalid type: sequence, expected a "
              "map");
    EXPECT_EQ(p.text("book_import_apply", "{}"),
              "refused: invalid args `choices` for command `book_import_apply`: command book_import_apply missing "
              "required key choices");
    EXPECT_EQ(book_file(), before);
    EXPECT_TRUE(pending(p));
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"keep","m1":{"replace":null}}})"),
              R"({"written":1,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(on_disk().at(0).name, "renamed");
}

TEST_F(ImportCommands, OnlyTheLauncherWindowAndABusySlot) {
    Process p(dir.path());
    wait(p, {entry("x", "10.0.0.1")});
    for (const char* command : {"book_import_apply", "book_import_cancel"}) {
        auto answer = p.call(command, R"({"choices":{}})", "router-1");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, "not from this window");
    }
    EXPECT_TRUE(pending(p));
    testkit::fail_while_holding(p.state.pending_import);
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), "refused: busy");
    EXPECT_EQ(p.text("book_import_cancel", "{}"), "refused: busy");
    EXPECT_EQ(book_file(), "(none)");
}

TEST_F(ImportCommands, ABookUnreadSinceStartRefusesAtTheFirstWrite) {
    testkit::write_file(book_path, "{");
    Process p(dir.path());
    wait(p, {});
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), R"({"written":0,"kept":0,"same":0,"twice":0})");
    wait(p, {entry("x", "10.0.0.1", book::Store::vault)}, {{"x", "p"}});
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), "refused: Unlock (or create) the vault first.");
    unlock(p);
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), "refused: the address book could not be read at start");
    EXPECT_EQ(book_file(), "{");
    EXPECT_TRUE(pending(p));
}

// An apply of thousands of entries takes a while: it waits for what it needs (here the address book's lock file,
// held by another writer) away from the thread that delivers the calls, which is free again at once, and
// answers once its writes are done.
TEST_F(ImportCommands, TheApplyWaitsAwayFromTheThreadThatDeliversTheCalls) {
    Process p(dir.path());
    wait(p, {entry("x", "10.0.0.1")});
    auto taken = store::lock_store_file(book_path, said::book_busy);
    ASSERT_TRUE(taken) << taken.error();
    std::optional<store::LockFile> other_writer(std::move(*taken));

    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Answer> answer;
    ASSERT_TRUE(p.dispatcher.dispatch(Call{"book_import_apply", R"({"choices":{}})", "main", [&](Answer a) {
                                               std::lock_guard lock(mutex);
                                               answer = std::move(a);
                                               arrived.notify_all();
                                           }}));
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(answer.has_value());
    }
    EXPECT_EQ(book_file(), "(none)");

    other_writer.reset();
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return answer.has_value(); });
    EXPECT_EQ(answer->text, R"({"written":1,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(ImportCommands, ClosingTheLauncherDropsThePendingImport) {
    Process p(dir.path());
    wait(p, {entry("x", "10.0.0.1")}, {{"x", "secret"}});
    windows::records_in(p.state)->drop_pending_import();
    EXPECT_FALSE(pending(p));
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"),
              "refused: There is no import waiting: choose the file again.");
}

// A long apply holds nothing that a cancel or the launcher's close waits for: both come back while the apply is
// still inside the credential store, and the import is gone for good, also when the apply then fails a
// password step.
TEST_F(ImportCommands, ACancelOrTheLaunchersCloseDuringAnApplyDoesNotWaitForIt) {
    struct Case {
        const char* how;
        bool password_fails;
        const char* applied;
    };
    const Case cases[] = {
        {"cancel", false, R"({"written":1,"kept":0,"same":0,"twice":0})"},
        {"cancel", true,
         "refused: Credential Manager: Platform secure storage failure: the keyring is locked (os error 1)"},
        {"close", false, R"({"written":1,"kept":0,"same":0,"twice":0})"},
        {"close", true,
         "refused: Credential Manager: Platform secure storage failure: the keyring is locked (os error 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.password_fails ? ", the password fails" : ""));
        HeldProcess held;
        Process& p = held.p;
        HeldStore& store = held.store;
        const fs::path& here = held.here.path();

        Sent apply(p.dispatcher, "book_import_apply", R"({"choices":{}})");
        ASSERT_TRUE(store.entered());
        // The cancel runs inline where the calls are delivered, the close on the window's thread.
        auto drop = std::async(std::launch::async, [&] {
            if (std::string(c.how) == "cancel") return p.text("book_import_cancel", "{}");
            windows::records_in(p.state)->drop_pending_import();
            return std::string("null");
        });
        const bool back_first = drop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(back_first) << "the " << c.how << " waited for the apply";
        EXPECT_FALSE(apply.answered());
        store.let_go(c.password_fails);
        EXPECT_EQ(drop.get(), "null");
        EXPECT_EQ(apply.answer(), c.applied);

        EXPECT_FALSE(pending(p));
        EXPECT_EQ(fs::exists(here / "addressbook.json"), !c.password_fails);
        EXPECT_EQ(store.kept.size(), c.password_fails ? 0u : 1u);
        EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"),
                  "refused: There is no import waiting: choose the file again.");
    }
}

// Calls that meet an apply under way. A second apply does not apply the same import again: it meets what the
// first left (nothing after a success). A file opened meanwhile stays waiting, although the first apply then
// fails a password step, and the second apply writes that file.
TEST_F(ImportCommands, AnApplyUnderWayIsAppliedOnceAndANewerImportOutlivesItsFailure) {
    for (const bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "another file opened meanwhile" : "nothing else");
        HeldProcess held;
        Process& p = held.p;
        HeldStore& store = held.store;
        const fs::path& here = held.here.path();

        Sent first(p.dispatcher, "book_import_apply", R"({"choices":{}})");
        ASSERT_TRUE(store.entered());
        Sent second(p.dispatcher, "book_import_apply", R"({"choices":{}})");
        if (newer) {
            // As a preview stores the file it opened.
            auto opened = std::async(std::launch::async, [&] { wait(p, {entry("y1", "10.0.0.2")}); });
            EXPECT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            store.let_go(true);
            opened.get();
            EXPECT_EQ(first.answer(),
                      "refused: Credential Manager: Platform secure storage failure: the keyring is locked (os error "
                      "1)");
            EXPECT_EQ(second.answer(), R"({"written":1,"kept":0,"same":0,"twice":0})");
        } else {
            store.let_go(false);
            EXPECT_EQ(first.answer(), R"({"written":1,"kept":0,"same":0,"twice":0})");
            EXPECT_EQ(second.answer(), "refused: There is no import waiting: choose the file again.");
        }
        auto disk = book::read_book(here / "addressbook.json")->entries;
        ASSERT_EQ(disk.size(), 1u);
        EXPECT_EQ(disk.front().address, newer ? "10.0.0.2" : "10.0.0.1");
        EXPECT_EQ(store.kept.size(), newer ? 0u : 1u);
        EXPECT_FALSE(pending(p));
    }
}
// Two devices at one factory address and user, each saved as its own entry with its own password, exported with
// the passwords by the real command; the file is then previewed and applied where the book holds both (the PC it
// came from), only the first (the second deleted since) and nothing (an empty PC). Every time both entries end up
// in the book with their passwords, and the preview's counts say so: nothing is left out as named twice.
TEST_F(ImportCommands, AnExportCarriesEveryDeviceAtOneAddressAndUser) {
    Process there(dir.path());
    auto save = [&](const char* name, const char* password) {
        const std::string answer =
            there.text("book_save", std::string(R"({"req":{"entry":{"id":"","name":")") + name +
                                        R"(","address":"127.0.0.1","user":"admin","store":"credman","group":""},)" +
                                        R"("password":")" + password + R"(","bind":null}})");
        std::smatch id;
        EXPECT_TRUE(std::regex_search(answer, id, std::regex(R"re("id":"([0-9a-f]{16})")re"))) << answer;
        return id.size() > 1 ? id[1].str() : std::string();
    };
    const std::string first = save("first", "pw-first");
    const std::string second = save("second", "pw-second");
    auto exported = there.call("book_export", R"({"passphrase":"a passphrase to carry it","withPasswords":true})");
    ASSERT_TRUE(exported.ok) << exported.text;
    const auto file = json::parse(exported.text, json::Source::arguments);
    ASSERT_TRUE(file && file->is_string());
    json::Writer args;
    args.begin_object()
        .member("text", testkit::read_file(file->text))
        .member("passphrase", "a passphrase to carry it")
        .end_object();
    const std::string preview = args.take();

    // The kinds of the preview's items in order, and the passwords it counts.
    auto counts = [](const std::string& answer) {
        std::string out;
        static const std::regex kind(R"re("kind":"(\w+)")re");
        for (auto it = std::sregex_iterator(answer.begin(), answer.end(), kind); it != std::sregex_iterator(); ++it)
            out += (*it)[1].str() + " ";
        std::smatch passwords;
        if (std::regex_search(answer, passwords, std::regex(R"re("passwords":(\d+)\}$)re")))
            out += "pw " + passwords[1].str();
        return out;
    };
    // The book's entries as "name:store=password", in the book's order.
    auto held = [](Process& p) {
        std::vector<std::string> out;
        auto book = book::read_book(p.state.facts.data_folder / "addressbook.json");
        EXPECT_TRUE(book) << book.error();
        if (!book) return out;
        for (const auto& e : book->entries) {
            EXPECT_EQ(e.address + " " + e.user, "127.0.0.1 admin");
            out.push_back(e.name + ":" + std::string(book::store_word(e.store)) + "=" +
                          credential(*p.credentials, e.id));
        }
        return out;
    };
    const std::vector<std::string> both{"first:credman=pw-first", "second:credman=pw-second"};

    testkit::TempDir elsewhere;
    Process empty(elsewhere.path());
    struct Case {
        const char* book;
        Process& p;
        std::function<void()> before;
        std::string preview;
        std::string applied;
    };
    const Case cases[] = {
        {"holding both (the PC it came from)", there, [] {}, "same same pw 0",
         R"({"written":0,"kept":0,"same":2,"twice":0})"},
        {"holding the first (the second deleted)", there,
         [&] { EXPECT_EQ(there.text("book_delete", R"({"id":")" + second + R"("})"), "null"); }, "same new pw 1",
         R"({"written":1,"kept":0,"same":1,"twice":0})"},
        {"empty (another PC)", empty, [] {}, "new new pw 2", R"({"written":2,"kept":0,"same":0,"twice":0})"},
    };
    for (const auto& c : cases) {
        c.before();
        EXPECT_EQ(counts(c.p.text("book_import_preview", preview)), c.preview) << c.book;
        EXPECT_EQ(c.p.text("book_import_apply", R"({"choices":{}})"), c.applied) << c.book;
        EXPECT_EQ(held(c.p), both) << c.book;
        // Applied again, the file finds both devices here as they are.
        EXPECT_EQ(counts(c.p.text("book_import_preview", preview)), "same same pw 0") << c.book;
        EXPECT_EQ(c.p.text("book_import_cancel", "{}"), "null");
    }
    EXPECT_EQ(held(there).size(), 2u);
    EXPECT_EQ(credential(*there.credentials, first), "pw-first");
}

// Launcher A applies new credential-store entries and is held inside its first credential-store write (a keyring
// that takes its time, or waits for the person) for as long as another launcher works: the book's lock is not
// held meanwhile, so launcher B's save, delete, workspace save and unlock each answer done (a lock held across the
// write would keep them waiting for good and refuse them at the wait's limit), and A's import lands whole once its
// write goes on.
TEST_F(ImportCommands, AnotherLaunchersCallsAnswerWhileALongApplyKeepsItsNewPasswords) {
    const std::string master = "the master password";
    (void)vault::created_for_tests(dir.path(), master);
    plant({entry("k1", "10.0.1.1", book::Store::none, "kept")});
    Process a(dir.path());
    const int count = 20;
    std::vector<book::Entry> file;
    std::map<std::string, std::string> passwords;
    for (int i = 0; i < count; ++i) {
        file.push_back(entry("x" + std::to_string(i), "10.0.0." + std::to_string(i + 1), book::Store::credman, "new"));
        passwords["x" + std::to_string(i)] = "p" + std::to_string(i);
    }
    wait(a, file, passwords);
    a.credentials->hold();
    Sent apply(a.dispatcher, "book_import_apply", R"({"choices":{}})");
    ASSERT_TRUE(a.credentials->wait_for_held_calls(1, std::chrono::seconds(30))) << "the apply did not start";

    Process b(dir.path());
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"book_save", save_args("", "none", "")},
        {"book_delete", R"({"id":"k1"})"},
        {"workspace_save", R"({"workspace":{"id":"","name":"W","entries":[]}})"},
        {"vault_unlock", R"({"master":")" + master + R"("})"},
    };
    for (const auto& [command, args] : calls) {
        const auto answer = b.call(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    }
    EXPECT_FALSE(apply.answered()) << "the apply did not wait in its write";
    a.credentials->release();
    for (int tries = 0; !apply.answered() && tries < 24000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apply.answer(), "{\"written\":" + std::to_string(count) + R"(,"kept":0,"same":0,"twice":0})");
    const auto entries = on_disk();
    EXPECT_EQ(entries.size(), std::size_t(count) + 1);  // the new ones and B's save; B deleted k1
    for (const book::Entry& e : entries)
        if (e.name == "new") {
            EXPECT_EQ(credential(*a.credentials, e.id),
                      passwords["x" + std::to_string(std::stoi(e.address.substr(7)) - 1)]);
        }
}

// One credential store that two launchers of one data folder share, as the person's keyring is: the other
// launcher's calls go straight to it.
class SharedStore final : public cred::CredentialStore {
public:
    explicit SharedStore(cred::FakeStore& shared) : shared_(shared) {}
    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        return shared_.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        return shared_.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override { return shared_.remove(target); }

private:
    cred::FakeStore& shared_;
};

// The importing launcher's side of that store: its writes go through until addressbook.json names an entry as
// the import's file has it (named `committed`); then its `hold_at`-th write from there holds the caller until the
// test lets it go, as a keyring waiting for the person holds an import inside a batch.
class HeldAfterCommitStore final : public cred::CredentialStore {
public:
    HeldAfterCommitStore(cred::FakeStore& shared, fs::path book, std::string committed, int hold_at)
        : shared_(shared), book_(std::move(book)), committed_(std::move(committed)), hold_at_(hold_at) {}

    // That write fails instead, as a keyring briefly gone away does; the ones after it go through.
    bool failing = false;

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        if (after_commit_ > 0 || names_committed()) {
            if (failing && ++after_commit_ == hold_at_)
                return cred::platform_failure("the keyring went away (os error 2)");
            if (!failing && ++after_commit_ == hold_at_) (void)gate.pass();
        }
        return shared_.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        return shared_.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override { return shared_.remove(target); }

    // Whether the held write came in within 30 s, and letting it go on.
    WriteGate gate;

private:
    bool names_committed() {
        auto book = book::read_book(book_);
        if (!book) return false;
        return std::any_of(book->entries.begin(), book->entries.end(),
                           [&](const book::Entry& e) { return e.name == committed_; });
    }

    cred::FakeStore& shared_;
    fs::path book_;
    std::string committed_;
    int hold_at_;
    int after_commit_ = 0;
};

// The id of the i-th entry of the tests below: "e" and three digits, so that the ids' order is the file's.
std::string numbered_id(int i) {
    const std::string n = std::to_string(i);
    return "e" + std::string(3 - n.size(), '0') + n;
}

// A book of `count` entries kept in the credential store (named "old", user "old-i", password "old i" kept in
// `shared`), and a file that replaces each of them (named "new", user "new-i", password "new i"), with the choices
// that replace them all.
struct ReplacingFile {
    std::vector<book::Entry> mine, theirs;
    std::map<std::string, std::string> passwords;
    std::string choices = "{";
};
ReplacingFile replacing_file(int count, cred::FakeStore& shared) {
    ReplacingFile made;
    for (int i = 0; i < count; ++i) {
        const std::string id = numbered_id(i);
        const std::string n = std::to_string(i);
        const std::string address = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        made.mine.push_back(book::Entry{id, "old", address, "old-" + n, book::Store::credman, ""});
        made.theirs.push_back(book::Entry{id, "new", address, "new-" + n, book::Store::credman, ""});
        made.passwords[id] = "new " + n;
        const auto record = std::get<cred::CredentialRecord>(cred::credential_entry(id));
        EXPECT_FALSE(cred::credential_write(shared, record, "old " + n));
        made.choices += (i ? ",\"" : "\"") + id + "\":\"replace\"";
    }
    made.choices += "}";
    return made;
}

// Two launchers on one data folder and one credential store: A imports a file that replaces 120 entries kept in the
// credential store, and is held inside a later batch, once its first batch is in the book and the batch under way
// has written the file's password over one entry's item (its former password kept beside it). B meanwhile signs in
// with entries (its reads take each entry's lock and read the entry again from the book) and saves two of them: one
// A has committed and one A has not reached. Each save goes through while A is held; each read gives one entry's
// user with that entry's own password, as the book names it when the password is read: the file's where committed,
// the old where not reached, and for the entry whose item is written over, the file's once A's batch is in the
// book. Let go, A replaces every other entry, B's save of the committed one stays, and nothing is left behind.
TEST_F(ImportCommands, AnImportHoldsOnlyItsBatchsLocksAndEveryReaderSeesWholeEntries) {
    constexpr int count = 120;
    auto id_of = numbered_id;
    cred::FakeStore shared;
    const ReplacingFile file = replacing_file(count, shared);
    plant(file.mine);

    Process a(dir.path());
    auto held_store = std::make_unique<HeldAfterCommitStore>(shared, book_path, "new", 3);
    HeldAfterCommitStore& held = *held_store;
    a.state.credentials = std::move(held_store);
    WriteGate::Finally finally{held.gate};
    Process b(dir.path());
    b.state.credentials = std::make_unique<SharedStore>(shared);
    wait(a, file.theirs, file.passwords);

    Sent apply(a.dispatcher, "book_import_apply", R"({"choices":)" + file.choices + "}");
    ASSERT_TRUE(held.gate.entered()) << apply.answer();
    EXPECT_FALSE(apply.answered());

    // Where A stands: the entries its first batch committed, and the first one of the batch under way, whose item
    // holds the file's password while the book still names it as it was.
    std::set<std::string> committed;
    for (const book::Entry& e : on_disk())
        if (e.name == "new") committed.insert(e.id);
    ASSERT_FALSE(committed.empty());
    ASSERT_FALSE(committed.contains(id_of(count - 1))) << "the last entry should not be reached yet";
    int under_way = 0;
    while (committed.contains(id_of(under_way))) ++under_way;
    ASSERT_EQ(credential(shared, id_of(under_way)), "new " + std::to_string(under_way));

    // B's sign-in reads while A is held: one entry's user, that entry's own password.
    auto login = [&](const std::string& id) -> std::string {
        auto read = resolve_entry_credentials(b.state, id);
        if (!read) return "refused: " + read.error();
        if (!*read) return "(none)";
        return (*read)->user + " / " + (*read)->password.text();
    };
    struct Read {
        const char* what;
        int entry;
        std::string expected;
    };
    const Read reads[] = {
        {"an entry the import committed", 0, "new-0 / new 0"},
        {"the last entry, not reached", count - 1,
         "old-" + std::to_string(count - 1) + " / old " + std::to_string(count - 1)},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(login(id_of(r.entry)), r.expected);
    }
    // The entry whose item is written over: its read waits for the entry's lock, which A holds to its batch's commit.
    auto reading = std::async(std::launch::async, [&] { return login(id_of(under_way)); });

    // B's saves of an entry A committed and of one it has not reached go through while A is held.
    struct SaveRow {
        const char* what;
        int entry;
    };
    const SaveRow saves[] = {{"committed", 0}, {"not reached", count - 1}};
    for (const SaveRow& row : saves) {
        SCOPED_TRACE(row.what);
        const std::string id = id_of(row.entry);
        EXPECT_EQ(b.text("book_save", save_args(id, "credman", "b " + id)).rfind("{\"id\":\"" + id + "\"", 0), 0u);
        EXPECT_EQ(credential(shared, id), "b " + id);
    }
    EXPECT_FALSE(apply.answered());

    held.gate.open(false);
    EXPECT_EQ(apply.answer(), "{\"written\":" + std::to_string(count) + R"(,"kept":0,"same":0,"twice":0})");
    EXPECT_EQ(reading.get(), "new-" + std::to_string(under_way) + " / new " + std::to_string(under_way));

    // B's save of the committed entry stays; the one not reached then was replaced as the person chose, wholly.
    for (const book::Entry& e : on_disk()) {
        const int i = std::stoi(e.id.substr(1));
        if (i == 0) {
            EXPECT_EQ(e.name, "saved");
            EXPECT_EQ(credential(shared, e.id), "b " + e.id);
            continue;
        }
        EXPECT_EQ(e.name, "new") << e.id;
        EXPECT_EQ(e.user, "new-" + std::to_string(i));
        EXPECT_EQ(credential(shared, e.id), "new " + std::to_string(i)) << e.id;
    }
    EXPECT_EQ(shared.size(), std::size_t(count));  // no former copy left beside an item
    for (const auto& file : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
}

// A later batch refused (the keyring briefly gone at one of its writes): what the earlier commit saved stays saved, and
// every entry is wholly as it was or wholly as the file has it, its own password with its own fields; the refusal is
// the store's sentence, then that what was imported before it stays, and the import waits. Applied again, the rest
// lands and the committed entries are same.
TEST_F(ImportCommands, ALaterBatchRefusedLeavesTheEarlierCommitSavedAndEveryEntryWhole) {
    constexpr int count = 40;
    cred::FakeStore shared;
    const ReplacingFile file = replacing_file(count, shared);
    plant(file.mine);
    Process p(dir.path());
    auto store = std::make_unique<HeldAfterCommitStore>(shared, book_path, "new", 3);
    store->failing = true;
    p.state.credentials = std::move(store);
    wait(p, file.theirs, file.passwords);

    EXPECT_EQ(p.text("book_import_apply", R"({"choices":)" + file.choices + "}"),
              "refused: Credential Manager: Platform secure storage failure: the keyring went away (os error 2). " +
                  std::string(said::import_saved_before));
    EXPECT_TRUE(pending(p));
    int as_file = 0;
    for (const book::Entry& e : on_disk()) {
        const std::string n = std::to_string(std::stoi(e.id.substr(1)));
        const bool replaced = e.name == "new";
        as_file += replaced ? 1 : 0;
        EXPECT_EQ(e.user, (replaced ? "new-" : "old-") + n) << e.id;
        EXPECT_EQ(credential(shared, e.id), (replaced ? "new " : "old ") + n) << e.id;
    }
    EXPECT_GT(as_file, 0);
    EXPECT_LT(as_file, count);
    EXPECT_EQ(shared.size(), std::size_t(count));  // no former copy left beside an item
    for (const auto& file : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();

    EXPECT_EQ(p.text("book_import_apply", R"({"choices":)" + file.choices + "}"),
              "{\"written\":" + std::to_string(count - as_file) + R"(,"kept":0,"same":)" + std::to_string(as_file) +
                  R"(,"twice":0})");
    for (const book::Entry& e : on_disk()) {
        EXPECT_EQ(e.name, "new");
        EXPECT_EQ(credential(shared, e.id), "new " + std::to_string(std::stoi(e.id.substr(1))));
    }
}

// vault.json.lock held by another launcher past the wait's limit, while an apply replaces an entry kept in the
// vault with one kept in the credential store and adds one: the lock is met before anything is written, so the
// refusal is the vault's busy sentence, the book keeps its bytes and the credential store holds nothing. Once the
// lock is free, the same apply lands whole and the vault's former copy goes.
TEST_F(ImportCommands, ABusyVaultLockRefusesAnApplyWithAFormerVaultCopyBeforeAnythingIsWritten) {
    plant({entry("m1", "10.0.0.1", book::Store::vault, "mine")});
    Process p(dir.path());
    unlock(p);
    keep_in_vault(p, "m1", "old");
    wait(p, {entry("m1", "10.0.0.1", book::Store::credman, "theirs"), entry("x1", "10.0.0.2", book::Store::credman)},
         {{"m1", "new"}, {"x1", "p1"}});
    const std::string before = book_file();
    {
        auto other = store::lock_vault_file(dir / "vault.json", said::vault_busy);
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"replace"}})"),
                  "refused: " + std::string(said::vault_busy));
        EXPECT_TRUE(book_file() == before) << book_file();
        EXPECT_EQ(p.credentials->size(), 0u);
        EXPECT_EQ(in_vault(p, "m1"), "old");
    }
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"m1":"replace"}})"),
              R"({"written":2,"kept":0,"same":0,"twice":0})");
    const auto entries = on_disk();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].store, book::Store::credman);
    EXPECT_EQ(entries[0].id, "m1");  // replaced into the credential store: under its own id
    EXPECT_EQ(credential(*p.credentials, "m1"), "new");
    EXPECT_EQ(credential(*p.credentials, entries[1].id), "p1");
    EXPECT_EQ(vault_size(p), 0u);
}

std::string file_or_none(const fs::path& file) { return fs::exists(file) ? testkit::read_file(file) : "(none)"; }

struct HeldLockRow {
    const char* name;
    book::Store mine;       // where the book's "m1" keeps its password ("old") before the apply
    book::Store theirs;     // where the file's "m1" (password "new") keeps it; a new entry "x1" comes along
    const char* held;       // the lock file another process keeps past the bound
    std::string_view busy;  // the refusal
};

// A lock the apply needs, kept by another process past the wait's bound: the apply is refused with that lock's busy
// sentence and nothing written (the book's bytes, the vault and the credential store as they were, another
// launcher's left record still owing), having waited for a lock once: every other take of the apply, in any round,
// in what the store's open makes first or in what it makes after the refusal, is one try once the one bound is
// spent. Counted as the lock code tries each lock file, never by the clock.
TEST_F(ImportCommands, ALockAnotherProcessKeepsRefusesTheApplyAfterOneWaitInAll) {
    const HeldLockRow rows[] = {
        {"vault_entry_into_the_keyring", book::Store::vault, book::Store::credman, "vault.json.lock", said::vault_busy},
        {"keyring_entry_into_the_vault", book::Store::credman, book::Store::vault, "vault.json.lock", said::vault_busy},
        {"keyring_entry_replaced_book_held", book::Store::credman, book::Store::credman, "addressbook.json.lock",
         said::book_busy},
        {"vault_entry_replaced_book_held", book::Store::vault, book::Store::vault, "addressbook.json.lock",
         said::book_busy},
    };
    testkit::LockTries tries(dir.path());
    struct Folder {
        fs::path data;
        std::unique_ptr<Process> p;
        std::string book, vault;
    };
    std::vector<Folder> folders(std::size(rows));
    // The other processes, let go last first: each later one was forked holding the earlier ones' pipe ends.
    struct Holders {
        std::vector<std::unique_ptr<testkit::LockedByAnotherProcess>> held;
        ~Holders() {
            while (!held.empty()) held.pop_back();
        }
    } others;
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        const HeldLockRow& row = rows[r];
        Folder& folder = folders[r];
        folder.data = dir / row.name;
        fs::create_directories(folder.data);
        testkit::write_file(folder.data / "addressbook.json",
                            book::book_text({entry("m1", "10.0.0.1", row.mine, "mine"),
                                             entry("a", "10.0.0.3", book::Store::vault),
                                             entry("b", "10.0.0.4", book::Store::vault)},
                                            {}));
        // A record another launcher left, owing the credential-store copies of two entries it moved into the vault:
        // each is made only while vault.json, read under its lock, holds the password moved, so the store's open
        // before the apply asks for that lock once per entry (or for the book's, to choose them).
        {
            auto left = book::OwedRecord::make(folder.data / "addressbook.json",
                                               {book::OwedPassword{"a", "tag-a"}, book::OwedPassword{"b", "tag-b"}});
            ASSERT_TRUE(left) << left.error();
        }
        folder.p = std::make_unique<Process>(folder.data);
        unlock(*folder.p);
        if (row.mine == book::Store::vault) keep_in_vault(*folder.p, "m1", "old");
        if (row.mine == book::Store::credman) {
            auto record = std::get<cred::CredentialRecord>(cred::credential_entry("m1"));
            ASSERT_FALSE(cred::credential_write(*folder.p->credentials, record, "old"));
        }
        wait(*folder.p, {entry("m1", "10.0.0.9", row.theirs, "theirs"), entry("x1", "10.0.0.2", row.theirs)},
             {{"m1", "new"}, {"x1", "p1"}});
        folder.book = testkit::read_file(folder.data / "addressbook.json");
        folder.vault = file_or_none(folder.data / "vault.json");
        testkit::write_file(folder.data / row.held, "");
        others.held.push_back(std::make_unique<testkit::LockedByAnotherProcess>(folder.data / row.held));
        ASSERT_TRUE(others.held.back()->holds()) << row.name;
    }
    // All at once: the waits for the held lock files run side by side.
    std::vector<std::string> answers(std::size(rows));
    std::vector<std::thread> calls;
    for (std::size_t r = 0; r < std::size(rows); ++r)
        calls.emplace_back(
            [&, r] { answers[r] = folders[r].p->text("book_import_apply", R"({"choices":{"m1":"replace"}})"); });
    for (std::thread& call : calls) call.join();

    for (std::size_t r = 0; r < std::size(rows); ++r) {
        const HeldLockRow& row = rows[r];
        SCOPED_TRACE(row.name);
        Folder& folder = folders[r];
        EXPECT_EQ(answers[r], "refused: " + std::string(row.busy));
        EXPECT_EQ(tries.waits(row.name), 1u);
        EXPECT_GE(tries.refused(std::string(row.name) + "/" + row.held), 1u);
        EXPECT_EQ(testkit::read_file(folder.data / "addressbook.json"), folder.book);
        EXPECT_EQ(file_or_none(folder.data / "vault.json"), folder.vault);
        EXPECT_EQ(in_vault(*folder.p, "m1"), row.mine == book::Store::vault ? "old" : "(none)");
        EXPECT_EQ(credential(*folder.p->credentials, "m1"), row.mine == book::Store::credman ? "old" : "(none)");
        EXPECT_EQ(folder.p->credentials->size(), row.mine == book::Store::credman ? 1u : 0u);
        EXPECT_TRUE(pending(*folder.p));
        std::size_t records = 0;
        for (const auto& file : fs::directory_iterator(folder.data))
            records += file.path().filename().string().starts_with("addressbook.owed.") ? 1 : 0;
        EXPECT_EQ(records, 1u);  // the left record still owes, for a later open
    }
}

// A replaced conflict whose password goes into the credential store keeps its id: its item is written over under
// that id, the book holds the file's entry in the old one's place, and every workspace and pin that names the id
// goes on naming it (the apply takes no pin file's lock: another launcher holding it is no obstacle). A refusal
// once the item is written over (the book damaged meanwhile) gives the item back what it held.
// The entries an import saves are placed as a save places each: a replaced one in place of the first entry with
// its id (a book holding an id twice keeps the second as it was), a new one at the end; the fields are made ready
// as a save makes them (name and user trimmed, an empty name filled with the address).
TEST_F(ImportCommands, SavedEntriesArePlacedAsASavePlacesEach) {
    testkit::write_file(book_path, book::book_text({entry("a", "10.0.0.1", book::Store::none, "first"),
                                                    entry("b", "10.0.0.2", book::Store::none, "b"),
                                                    entry("a", "10.0.0.3", book::Store::none, "twin")},
                                                   {}));
    Process p(dir.path());
    wait(p, {entry("a", "10.0.0.9", book::Store::none, " renamed "),
             entry("x", "10.0.1.1", book::Store::none, "", " admin ")});
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"a":"replace"}})"),
              R"({"written":2,"kept":0,"same":0,"twice":0})");
    auto book = book::read_book(book_path);
    ASSERT_TRUE(book) << book.error();
    ASSERT_EQ(book->entries.size(), 4u);
    std::vector<std::string> rows;
    for (const auto& e : book->entries) rows.push_back(e.name + " " + e.address + " " + e.user);
    EXPECT_EQ(rows, (std::vector<std::string>{"renamed 10.0.0.9 admin", "b 10.0.0.2 admin", "twin 10.0.0.3 admin",
                                              "10.0.1.1 10.0.1.1 admin"}));
    EXPECT_EQ(book->entries[0].id, "a");
    EXPECT_EQ(book->entries[2].id, "a");
    EXPECT_EQ(book->entries[3].id.size(), 16u);
}

TEST_F(ImportCommands, AReplacedKeyringEntryKeepsItsIdItsWorkspacesAndItsPins) {
    const std::vector<book::Workspace> workspaces{book::Workspace{"w1", "W1", {"m1", "m0"}},
                                                  book::Workspace{"w2", "W2", {"m0", "m1"}}};
    testkit::write_file(book_path, book::book_text({entry("m0", "10.0.0.9", book::Store::none, "zero"),
                                                    entry("m1", "10.0.0.1", book::Store::credman, "mine")},
                                                   workspaces));
    const pin::Pin pinned{"aa:bb", "cc:dd", 1700000000};
    pin::PinStore pins{dir / "pins-by-device.json", dir / "pins.json", {}};
    pins.pins.entries["m1"][443] = pinned;
    pins.pins.entries["m0"][8443] = pinned;
    pins.pins.addresses["10.0.0.1:443"] = {pinned};
    ASSERT_TRUE(pin::write_pins(pins));
    const std::string pins_before = testkit::read_file(pins.path);
    Process p(dir.path());
    p.credentials->write(cred::CredentialRecord{"m1", "m1.Kelvra Pellora", "", ""}, cred::utf16le_bytes("old"));
    wait(p, {entry("x1", "10.0.0.1", book::Store::credman, "theirs")}, {{"x1", "new"}});

    const std::string before = book_file();
    testkit::write_file(book_path, "{");
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"x1":"replace"}})").rfind("refused: ", 0), 0u);
    EXPECT_EQ(credential(*p.credentials, "m1"), "old");
    EXPECT_EQ(p.credentials->size(), 1u);
    EXPECT_TRUE(pending(p));
    testkit::write_file(book_path, before);

    auto other = store::lock_store_file(pins.path, said::keys_busy);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{"x1":"replace"}})"),
              R"({"written":1,"kept":0,"same":0,"twice":0})");
    auto book = book::read_book(book_path);
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(book->entries, (std::vector<book::Entry>{entry("m0", "10.0.0.9", book::Store::none, "zero"),
                                                       entry("m1", "10.0.0.1", book::Store::credman, "theirs")}));
    EXPECT_EQ(book->workspaces, workspaces);
    EXPECT_EQ(credential(*p.credentials, "m1"), "new");
    EXPECT_EQ(p.credentials->size(), 1u);
    EXPECT_EQ(testkit::read_file(pins.path), pins_before);
    for (const auto& file : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
}

// The credential store of the tests that turns locked at its n-th call (every call counts, the unlock included)
// and stays so until told otherwise, as a keyring locked again by its owner in the middle of a command.
class LockingStore final : public cred::CredentialStore {
public:
    cred::FakeStore kept;
    int locked_from = 0;  // 0: never
    int calls = 0;

    std::optional<cred::StoreFailure> unlock() override { return locked(); }
    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        if (auto refused = locked()) return refused;
        return kept.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        if (auto refused = locked()) return *refused;
        return kept.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override {
        if (auto refused = locked()) return refused;
        return kept.remove(target);
    }

private:
    std::optional<cred::StoreFailure> locked() {
        if (locked_from != 0 && ++calls >= locked_from)
            return cred::StoreFailure{cred::FailureKind::no_access, "the keyring is locked"};
        if (locked_from == 0) ++calls;
        return std::nullopt;
    }
};

// An apply whose credential store turns locked at its n-th call, for every n the apply makes: a refusal leaves the
// book with its bytes, or, once the book holds the import, says so and owes the rest to the next apply. With the
// store open again the next apply lands whole, and the store then holds a password for exactly the entries the
// book keeps there: nothing the refused apply put stays behind.
TEST_F(ImportCommands, AStoreThatTurnsLockedAtAnyCallLeavesTheBookWholeAndNothingBehind) {
    const std::vector<book::Entry> book{entry("c1", "10.0.0.1", book::Store::credman, "mine"),
                                        entry("m1", "10.0.0.2", book::Store::credman, "mine"),
                                        entry("v1", "10.0.0.3", book::Store::vault, "mine")};
    const std::vector<book::Entry> file{entry("c1", "10.0.0.1", book::Store::credman, "theirs"),
                                        entry("m1", "10.0.0.2", book::Store::vault, "theirs"),
                                        entry("v1", "10.0.0.3", book::Store::credman, "theirs"),
                                        entry("x1", "10.0.1.1", book::Store::credman, "new"),
                                        entry("x2", "10.0.1.2", book::Store::credman, "new"),
                                        entry("y1", "10.0.1.3", book::Store::vault, "new")};
    const std::map<std::string, std::string> passwords{{"c1", "c-new"},  {"m1", "m-new"},  {"v1", "v-new"},
                                                       {"x1", "x1-new"}, {"x2", "x2-new"}, {"y1", "y1-new"}};
    // By address: new entries take fresh ids, replaced ones keep theirs.
    const std::map<std::string, std::string> by_address{{"10.0.0.1", "c1"}, {"10.0.0.2", "m1"}, {"10.0.0.3", "v1"},
                                                        {"10.0.1.1", "x1"}, {"10.0.1.2", "x2"}, {"10.0.1.3", "y1"}};
    const std::string choices = R"({"choices":{"c1":"replace","m1":"replace","v1":"replace"}})";
    const std::string landed = R"({"written":6,"kept":0,"same":0,"twice":0})";
    int calls = 0;  // what a whole apply asks of the store, learnt from the first round
    for (int n = 0; n == 0 || n <= calls + 1; ++n) {
        SCOPED_TRACE("locked at call " + std::to_string(n));
        testkit::TempDir here;
        testkit::write_file(here / "addressbook.json", book::book_text(book, {}));
        const std::string before = testkit::read_file(here / "addressbook.json");
        Process p(here.path());
        auto locking = std::make_unique<LockingStore>();
        LockingStore& store = *locking;
        p.state.credentials = std::move(locking);
        unlock(p);
        keep_in_vault(p, "v1", "v-old");
        for (const char* id : {"c1", "m1"})
            store.kept.write(cred::CredentialRecord{id, std::string(id) + ".Kelvra Pellora", "", ""},
                             cred::utf16le_bytes(std::string(id) + "-old"));
        wait(p, file, passwords);
        store.locked_from = n;
        const std::string first = p.text("book_import_apply", choices);
        if (n == 0) {
            ASSERT_EQ(first, landed);
            calls = store.calls;
        } else if (first != landed) {
            const bool placed = testkit::read_file(here / "addressbook.json") != before;
            if (placed) {
                EXPECT_EQ(first.rfind("refused: " + std::string(said::import_copies_left), 0), 0u) << first;
                EXPECT_TRUE(pending(p)) << "what the refusal owes is kept for the next apply";
            } else {
                EXPECT_EQ(first.find("nothing was changed"), std::string::npos) << first;
                // What the locked store could not take back yet is said, and given back at its next write here.
                if (first.find(said::not_given_back_yet) == std::string::npos) {
                    EXPECT_EQ(credential(store.kept, "c1"), "c1-old");
                }
                EXPECT_EQ(in_vault(p, "v1"), "v-old");
            }
            store.locked_from = 0;
            // The entries the book holds already are the same now; the next apply finishes what they owe.
            EXPECT_EQ(p.text("book_import_apply", choices),
                      placed ? R"({"written":0,"kept":0,"same":6,"twice":0})" : landed);
        }
        std::size_t in_credman = 0;
        auto after = book::read_book(here / "addressbook.json");
        ASSERT_TRUE(after) << after.error();
        for (const book::Entry& e : after->entries) {
            SCOPED_TRACE(e.id);
            EXPECT_EQ(e.name, e.name == "new" ? "new" : "theirs");
            if (e.name == "theirs") { EXPECT_EQ(e.id, by_address.at(e.address)); }
            const std::string& expected = passwords.at(by_address.at(e.address));
            if (e.store == book::Store::credman) ++in_credman;
            EXPECT_EQ(e.store == book::Store::credman ? credential(store.kept, e.id) : in_vault(p, e.id), expected);
        }
        EXPECT_EQ(store.kept.size(), in_credman) << "an item no entry names is left";
        for (const auto& left : fs::directory_iterator(here.path()))
            EXPECT_EQ(left.path().filename().string().find("addressbook.owed"), std::string::npos) << left.path();
    }
}

// The credential store of the tests that lets a test act at its first write, as another launcher may while an
// apply keeps its new entries' passwords before it takes the book's lock.
class FirstWriteStore final : public cred::CredentialStore {
public:
    cred::FakeStore kept;
    std::function<void()> at_first_write;

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        // The entry's own item: a former copy kept beside it first is not the write waited for.
        if (at_first_write && record.target.find(".former.") == std::string::npos)
            std::exchange(at_first_write, nullptr)();
        return kept.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        return kept.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override { return kept.remove(target); }
};

// Another launcher saves a device with the address and user of a new entry of the file while the apply keeps its
// new passwords: under the book's lock the apply plans again, finds that entry a conflict (kept, as the person
// chose nothing for it), and removes the password it kept for it; the other new entry lands with its own.
TEST_F(ImportCommands, AnEntrySavedMeanwhileIsPlannedAgainAndItsEarlyPasswordGoes) {
    Process a(dir.path());
    auto hooked = std::make_unique<FirstWriteStore>();
    FirstWriteStore& store = *hooked;
    a.state.credentials = std::move(hooked);
    wait(a,
         {entry("x1", "10.0.0.1", book::Store::credman, "one"), entry("x2", "10.0.0.2", book::Store::credman, "two")},
         {{"x1", "p1"}, {"x2", "p2"}});
    Process b(dir.path());
    store.at_first_write = [&] {
        json::Writer args;
        args.begin_object().key("req").begin_object().key("entry").begin_object();
        args.member("id", "").member("name", "one").member("address", "10.0.0.1").member("user", "admin");
        args.member("store", "none").member("group", "").end_object().end_object().end_object();
        EXPECT_EQ(b.text("book_save", args.take()).rfind("{\"id\"", 0), 0u);
    };
    EXPECT_EQ(a.text("book_import_apply", R"({"choices":{}})"), R"({"written":1,"kept":1,"same":0,"twice":0})");
    const auto entries = on_disk();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].store, book::Store::none);
    EXPECT_EQ(entries[1].address, "10.0.0.2");
    EXPECT_EQ(credential(store.kept, entries[1].id), "p2");
    EXPECT_EQ(store.kept.size(), 1u) << "the password kept for the entry found saved meanwhile stays";
    for (const auto& left : fs::directory_iterator(dir.path()))
        EXPECT_EQ(left.path().filename().string().find("addressbook.owed"), std::string::npos) << left.path();
}

// Another launcher makes a workspace of the book's one entry while the apply keeps its new passwords, before the
// apply takes the book's lock: the entries are as planned, so the apply writes the entries it placed meanwhile, and
// the book keeps the other launcher's workspace beside them.
TEST_F(ImportCommands, AWorkspaceMadeMeanwhileStaysBesideTheEntriesPlacedBeforeTheLock) {
    testkit::write_file(book_path, book::book_text({entry("b1", "10.0.9.1", book::Store::none, "b")}, {}));
    Process a(dir.path());
    auto hooked = std::make_unique<FirstWriteStore>();
    FirstWriteStore& store = *hooked;
    a.state.credentials = std::move(hooked);
    wait(a, {entry("x1", "10.0.0.1", book::Store::credman, "one"), entry("x2", "10.0.0.2", book::Store::vault, "two")},
         {{"x1", "p1"}});
    Process b(dir.path());
    store.at_first_write = [&] {
        EXPECT_EQ(b.text("workspace_save", R"({"workspace":{"id":"","name":"W","entries":["b1"]}})").rfind("{", 0), 0u);
    };
    EXPECT_EQ(a.text("book_import_apply", R"({"choices":{}})"), R"({"written":2,"kept":0,"same":0,"twice":0})");
    auto book = book::read_book(book_path);
    ASSERT_TRUE(book) << book.error();
    ASSERT_EQ(book->entries.size(), 3u);
    EXPECT_EQ(book->entries[0].id, "b1");
    EXPECT_EQ(book->entries[1].name, "one");
    EXPECT_EQ(credential(store.kept, book->entries[1].id), "p1");
    EXPECT_EQ(book->entries[2].store, book::Store::none) << "no password came for it";
    ASSERT_EQ(book->workspaces.size(), 1u);
    EXPECT_EQ(book->workspaces[0].name, "W");
    EXPECT_EQ(book->workspaces[0].entries, (std::vector<std::string>{"b1"}));
}

// Another launcher renames one entry of the book at each credential-store write of the apply, before the apply
// takes the book's lock: each time, the plan made again replaces the renamed entry (a conflict the person chose to
// replace), whose password the apply keeps with the book's lock let go before it takes the lock again. A book changed
// again at every round refuses the apply after a few, as busy: the other launcher's book stays, every item written
// over gets back what it held, the new entry's goes, and no record is left. Applied again once the other launcher
// is done, the import lands whole, each replaced entry under its own id.
TEST_F(ImportCommands, ABookChangedAgainAtEveryRoundRefusesTheApplyAndGivesEverythingBack) {
    std::vector<book::Entry> mine;
    std::map<std::string, std::string> passwords{{"x1", "x1-new"}};
    std::string choices = R"({"choices":{)";
    for (int k = 1; k <= 5; ++k) {
        const std::string id = "c" + std::to_string(k);
        mine.push_back(entry(id, "10.0.0." + std::to_string(k), book::Store::credman, "mine"));
        passwords.emplace(id, id + "-new");
        choices += (k > 1 ? "," : "") + ("\"" + id + "\":\"replace\"");
    }
    choices += "}}";
    plant(mine);
    Process a(dir.path());
    auto hooked = std::make_unique<FirstWriteStore>();
    FirstWriteStore& store = *hooked;
    a.state.credentials = std::move(hooked);
    for (const book::Entry& e : mine)
        store.kept.write(cred::CredentialRecord{e.id, e.id + ".Kelvra Pellora", "", ""},
                         cred::utf16le_bytes(e.id + "-old"));
    std::vector<book::Entry> file = book::clone_entries(mine);
    file.push_back(entry("x1", "10.0.1.1", book::Store::credman, "new"));
    wait(a, book::clone_entries(file), passwords);

    Process b(dir.path());
    int renamed = 0;
    std::function<void()> rename_next = [&] {
        book::Entry next = book::clone_entry(mine[renamed++]);
        next.name = "renamed";
        EXPECT_EQ(b.text("book_save", R"({"req":{"entry":)" + book::write_entry(next) + "}}").rfind("{\"id\"", 0), 0u);
        if (renamed < 4) store.at_first_write = rename_next;  // the give-backs of the refusal rename nothing
    };
    store.at_first_write = rename_next;
    EXPECT_EQ(a.text("book_import_apply", choices), "refused: " + std::string(said::book_busy));
    EXPECT_EQ(renamed, 4);
    const std::vector<book::Entry> theirs = on_disk();
    ASSERT_EQ(theirs.size(), 5u);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(theirs[k].name, k < 4 ? "renamed" : "mine");
    for (const book::Entry& e : mine) EXPECT_EQ(credential(store.kept, e.id), e.id + "-old");
    EXPECT_EQ(store.kept.size(), 5u) << "the new entry's password stays";
    for (const auto& left : fs::directory_iterator(dir.path()))
        EXPECT_EQ(left.path().filename().string().find("addressbook.owed"), std::string::npos) << left.path();
    EXPECT_TRUE(pending(a));

    store.at_first_write = nullptr;
    EXPECT_EQ(a.text("book_import_apply", choices), R"({"written":5,"kept":0,"same":1,"twice":0})");
    const std::vector<book::Entry> landed = on_disk();
    ASSERT_EQ(landed.size(), 6u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(landed[k].id, mine[k].id);
        EXPECT_EQ(landed[k].name, "mine");
        EXPECT_EQ(credential(store.kept, mine[k].id), mine[k].id + (k < 4 ? "-new" : "-old"));  // the last found same
    }
    EXPECT_EQ(credential(store.kept, landed[5].id), "x1-new");
    EXPECT_EQ(store.kept.size(), 6u);
}

// A record of owed work that no process holds is made by the next apply, whatever its name says: one named with
// this process's id (a killed launcher's, started first in a pid namespace of its own, as this one) is no record of
// this process unless it holds its lock. Its fresh id no entry names goes, and so does the former copy of an entry
// the book keeps in the vault with the password of the record's tag.
TEST_F(ImportCommands, ARecordNoProcessHoldsIsMadeWhateverItsNameSays) {
    testkit::TempDir here;
    const fs::path book = here / "addressbook.json";
    testkit::write_file(book, book::book_text({entry("m1", "10.0.0.9", book::Store::vault, "moved")}, {}));
    Process p(here.path());
    unlock(p);
    keep_in_vault(p, "m1", "moved pw");
    for (const char* id : {"dead000000000001", "m1"})
        p.credentials->write(cred::CredentialRecord{id, std::string(id) + ".Kelvra Pellora", "", ""},
                             cred::utf16le_bytes("left"));
    auto tag = p.state.vault_passwords->tag("m1", cred::Secret("moved pw"));
    ASSERT_TRUE(tag) << tag.error();
    const fs::path record = here / ("addressbook.owed." + std::to_string(::getpid()) + ".0000000000000001");
    testkit::write_file(record, "{\"folder\":\"" + book::folder_identity(book) +
                                    "\"}\n{\"id\":\"dead000000000001\"}\n{\"id\":\"m1\",\"tag\":\"" + *tag + "\"}\n");
    wait(p, {entry("x1", "10.0.0.1", book::Store::credman, "one")}, {{"x1", "p1"}});
    EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), R"({"written":1,"kept":0,"same":0,"twice":0})");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(credential(*p.credentials, "dead000000000001"), "(none)");
    EXPECT_EQ(credential(*p.credentials, "m1"), "(none)");
    const auto now = book::read_book(book);
    ASSERT_TRUE(now && now->entries.size() == 2u);
    EXPECT_EQ(credential(*p.credentials, now->entries.back().id), "p1");
    for (const auto& left : fs::directory_iterator(here.path()))
        EXPECT_EQ(left.path().filename().string().find("addressbook.owed"), std::string::npos) << left.path();
}
}  // namespace
}  // namespace pellora::commands
