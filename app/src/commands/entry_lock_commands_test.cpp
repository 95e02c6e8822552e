// Saves and deletes under each entry's own lock: two launchers on one data folder and one credential store change
// the same entry, one held at each of its credential-store calls in turn while the other changes it; a page that
// holds an id keeps working after another launcher's change of it; an entry's lock kept past the bound refuses a
// change with nothing written; a save that needs no credential store makes no call to it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "book/book_file.hpp"
#include "book/entry_locks.hpp"
#include "book/owed_passwords.hpp"
#include "cred/credentials.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "testkit/lock_calls.hpp"
#include "testkit/processes.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "testkit/testkit.hpp"
#include "testkit/unlocked_vault.hpp"
#include "json/reader.hpp"
#include "transfer/export_file.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;

std::string save_args(const std::string& id, const std::string& name, const std::string& store,
                      const std::string& password = "null") {
    return R"({"req":{"entry":)" +
           book::write_entry(book::Entry{id, name, "10.0.0.1", "u", *book::store_from_word(store), ""}) +
           R"(,"password":)" + password + "}}";
}

std::string in_keyring(cred::FakeStore& store, const std::string& id) { return testing::stored_password(store, id); }

// One launcher's way to the user's one credential store (shared by every launcher of the test): its calls counted,
// and the call of a chosen number held, as a keyring holds a call until the person answers, until let go.
class Gate final : public cred::CredentialStore {
public:
    explicit Gate(cred::FakeStore& shared) : shared_(shared) {}

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        pass();
        return shared_.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        pass(true);
        return shared_.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override {
        pass();
        return shared_.remove(target);
    }
    std::optional<cred::StoreFailure> unlock() override {
        pass();
        return shared_.unlock();
    }
    std::optional<cred::StoreFailure> check_open() override {
        pass();
        return shared_.check_open();
    }

    // The call of this number from now (1 the next) waits until let_go.
    void hold_call(std::size_t number) {
        std::lock_guard lock(mutex_);
        hold_at_ = calls_ + number;
    }
    // The next read waits until let_go.
    void hold_next_read() {
        std::lock_guard lock(mutex_);
        hold_read_ = true;
    }
    // True once the held call is waiting; false when none came within the time.
    bool held_within(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return waiting_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        hold_at_ = 0;
        hold_read_ = false;
        changed_.notify_all();
    }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void pass(bool a_read = false) {
        std::unique_lock lock(mutex_);
        if (++calls_ != hold_at_ && !(a_read && hold_read_)) return;
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return hold_at_ == 0 && !hold_read_; });
        waiting_ = false;
    }

    cred::FakeStore& shared_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t calls_ = 0;
    std::size_t hold_at_ = 0;
    bool hold_read_ = false;
    bool waiting_ = false;
};

// A launcher on the folder whose credential store is the shared one, through its own gate.
struct Launcher {
    Launcher(const fs::path& data, cred::FakeStore& shared) : p(data) {
        auto made = std::make_unique<Gate>(shared);
        gate = made.get();
        p.state.credentials = std::move(made);
    }
    // A call made as the launcher makes it, on a thread of its own (as many as the launcher has): one call may
    // stand waiting while others are answered.
    Answer call_beside(const std::string& command, const std::string& arguments) {
        return testing::call_and_wait(dispatcher, command, arguments);
    }

    Process p;
    Gate* gate = nullptr;
    runtime::Runtime runtime{2, 4};
    Dispatcher dispatcher{p.state, p.windows, runtime};
};

const std::string id = "00000000000000e1";

// The book of the entry alone, "Planted", kept in the store.
void plant(const fs::path& dir, book::Store store) {
    testkit::write_file(dir / "addressbook.json",
                        book::book_text({book::Entry{id, "Planted", "10.0.0.1", "u", store, ""}}, {}));
}

// The entry's password put in the credential store, as a launcher puts it.
void keep_in(cred::CredentialStore& store, const std::string& password) {
    ASSERT_FALSE(cred::credential_write(store, std::get<cred::CredentialRecord>(cred::credential_entry(id)), password));
}

// A record as a change stopped midway leaves it beside the book, owing these.
void leave_record(const fs::path& book_path, const std::vector<book::OwedPassword>& owed) {
    auto record = book::OwedRecord::make(book_path, owed);
    ASSERT_TRUE(record) << record.error();
}

// No record of owed credential-store removals is left beside the book.
void expect_no_record(const fs::path& dir) {
    for (const auto& file : fs::directory_iterator(dir))
        EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
}

book::Entry only_entry(const fs::path& dir) {
    auto book = book::read_book(dir / "addressbook.json");
    EXPECT_TRUE(book) << book.error();
    EXPECT_EQ(book ? book->entries.size() : 0u, 1u);
    return book && !book->entries.empty() ? book::clone_entry(book->entries.front()) : book::Entry{};
}

// Launcher A saves the entry kept nowhere (a rename, its page loaded before B's change); launcher B saves it with a
// new password into the credential store. B is held at each of its credential-store calls in turn while A's save is
// asked; or A goes first and B after. Whatever the order, the book names a store that holds the entry's password:
// the credential store, holding B's, or nowhere, and then the credential store keeps no item of its id; and the
// entry keeps its id.
TEST(EntryLockCommands, AKeptNowhereSaveRacingANewCredentialStorePasswordNeverLeavesTheBookNamingAnEmptyStore) {
    for (std::size_t held = 0; held <= 4; ++held) {
        SCOPED_TRACE("B held at its call " + std::to_string(held));
        testkit::TempDir dir;
        plant(dir.path(), book::Store::none);
        cred::FakeStore keyring;
        Launcher a(dir.path(), keyring);
        Launcher b(dir.path(), keyring);
        std::future<Answer> b_saved;
        if (held > 0) {
            b.gate->hold_call(held);
            b_saved = std::async(std::launch::async,
                                 [&] { return b.p.call("book_save", save_args(id, "Typed", "credman", R"("p1")")); });
            if (!b.gate->held_within(held <= 3 ? 60s : 2s)) {
                // B makes fewer calls than that: it has ended.
                b.gate->let_go();
                ASSERT_TRUE(b_saved.get().ok);
                continue;
            }
        }
        std::atomic<bool> b_let_go{false};
        std::atomic<bool> a_answered_after_b_let_go{false};
        auto a_saved = std::async(std::launch::async, [&] {
            Answer answer = a.p.call("book_save", save_args(id, "Renamed", "none"));
            a_answered_after_b_let_go = b_let_go.load();
            return answer;
        });
        if (held > 0) {
            // Past B's open of the store, B holds the entry's lock across its calls: another holder is told so, and A
            // waits for it (A's descriptor of the entries' lock file open, holding nothing), answering only after B
            // was let go.
            if (held > 1) {
                book::EntryLocks probe(dir / "addressbook.json");
                const auto free = probe.try_take(id);
                EXPECT_TRUE(free && !*free) << "B does not hold the entry's lock";
                EXPECT_TRUE(testkit::eventually([&] {
                    return testkit::waits_for_a_lock(::getpid()) || a_saved.wait_for(0s) == std::future_status::ready;
                }));
            }
            b_let_go = true;
            b.gate->let_go();
            const Answer b_answer = b_saved.get();
            EXPECT_TRUE(b_answer.ok) << b_answer.text;
        }
        const Answer a_answer = a_saved.get();
        EXPECT_TRUE(a_answer.ok) << a_answer.text;
        if (held > 1) { EXPECT_TRUE(a_answered_after_b_let_go.load()) << "A did not wait for B's change"; }
        if (held == 0) {
            const Answer b_answer = b.p.call("book_save", save_args(id, "Typed", "credman", R"("p1")"));
            EXPECT_TRUE(b_answer.ok) << b_answer.text;
        }
        const book::Entry entry = only_entry(dir.path());
        EXPECT_EQ(entry.id, id);
        EXPECT_EQ(in_keyring(keyring, id), entry.store == book::Store::credman ? "p1" : "(none)");
        EXPECT_TRUE(entry.store == book::Store::credman || entry.store == book::Store::none);
        if (held == 0) { EXPECT_EQ(entry.name, "Typed"); }
    }
}

// A page loaded before another launcher's change of an entry keeps working with the id it holds: a rename lands on
// that entry (one entry, keeping the other's password), a move into the vault takes that password along, a delete
// removes it; a save of the id once the other launcher deleted it brings it back under the same id.
TEST(EntryLockCommands, APageHoldingAnIdKeepsWorkingAfterAnotherLaunchersChange) {
    testkit::TempDir dir;
    plant(dir.path(), book::Store::credman);
    cred::FakeStore keyring;
    Launcher page(dir.path(), keyring);
    Launcher other(dir.path(), keyring);
    page.p.vault.unlock();
    ASSERT_TRUE(other.p.call("book_save", save_args(id, "Other's", "credman", R"("theirs")")).ok);

    const Answer renamed = page.p.call("book_save", save_args(id, "Renamed", "credman"));
    ASSERT_TRUE(renamed.ok) << renamed.text;
    EXPECT_EQ(only_entry(dir.path()).name, "Renamed");
    EXPECT_EQ(in_keyring(keyring, id), "theirs");

    const Answer moved = page.p.call("book_save", save_args(id, "Moved", "vault"));
    ASSERT_TRUE(moved.ok) << moved.text;
    EXPECT_EQ(only_entry(dir.path()).store, book::Store::vault);
    EXPECT_EQ(page.p.vault.in_file(id), "theirs");
    EXPECT_EQ(in_keyring(keyring, id), "(none)");

    ASSERT_TRUE(other.p.call("book_delete", R"({"id":")" + id + R"("})").ok);
    const Answer back = page.p.call("book_save", save_args(id, "Back", "credman", R"("mine")"));
    ASSERT_TRUE(back.ok) << back.text;
    const book::Entry entry = only_entry(dir.path());
    EXPECT_EQ(entry.id, id) << "the entry came back under another id";
    EXPECT_EQ(in_keyring(keyring, id), "mine");

    ASSERT_TRUE(page.p.call("book_delete", R"({"id":")" + id + R"("})").ok);
    auto book = book::read_book(dir / "addressbook.json");
    ASSERT_TRUE(book);
    EXPECT_TRUE(book->entries.empty());
    EXPECT_EQ(in_keyring(keyring, id), "(none)");
}

// Another holder keeps the entry's lock past the bound (a launcher stopped in the middle of its change): a save or a
// delete of that entry is refused with the busy sentence and nothing written anywhere; another entry's change goes
// on meanwhile.
TEST(EntryLockCommands, AnEntrysLockKeptPastTheBoundRefusesWithNothingWritten) {
    testkit::TempDir dir;
    const std::string before = book::book_text({book::Entry{id, "Planted", "10.0.0.1", "u", book::Store::credman, ""},
                                                book::Entry{"other", "Other", "10.0.0.2", "u", book::Store::none, ""}},
                                               {});
    testkit::write_file(dir / "addressbook.json", before);
    cred::FakeStore keyring;
    Launcher one(dir.path(), keyring);
    keep_in(keyring, "p0");
    auto held = book::lock_entries(dir / "addressbook.json", {id});
    ASSERT_TRUE(held) << held.error();
    for (const auto& [command, arguments] :
         {std::pair<std::string, std::string>{"book_save", save_args(id, "Renamed", "none", R"("p1")")},
          {"book_delete", R"({"id":")" + id + R"("})"}}) {
        SCOPED_TRACE(command);
        const Answer answer = one.p.call(command, arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, said::book_busy);
        EXPECT_EQ(testkit::read_file(dir / "addressbook.json"), before);
        EXPECT_EQ(in_keyring(keyring, id), "p0");
        expect_no_record(dir.path());
    }
    const Answer beside = one.p.call("book_save", save_args("other", "Other renamed", "none"));
    EXPECT_TRUE(beside.ok) << beside.text;
}

// A launcher that takes no entry lock (an older version on the same data folder) changes the entry while this one's
// save is at its credential-store put: the save's book, read again under its lock, does not name the entry as the
// save was chosen on, and the save is refused as busy with its put given back and the other's book kept.
TEST(EntryLockCommands, AnEntryChangedBesideItsLockRefusesTheSaveWithNothingLeft) {
    testkit::TempDir dir;
    plant(dir.path(), book::Store::credman);
    Process p(dir.path());
    keep_in(*p.credentials, "p0");
    p.credentials->hold_writes();
    auto saved = std::async(std::launch::async,
                            [&] { return p.call("book_save", save_args(id, "Typed", "credman", R"("p1")")); });
    ASSERT_TRUE(p.credentials->wait_for_held_calls(1, 60s));
    const std::string theirs =
        book::book_text({book::Entry{id, "Theirs", "10.0.0.9", "u", book::Store::credman, ""}}, {});
    testkit::write_file(dir / "addressbook.json", theirs);
    p.credentials->release();
    const Answer answer = saved.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, said::book_busy);
    EXPECT_EQ(testkit::read_file(dir / "addressbook.json"), theirs);
    EXPECT_EQ(in_keyring(*p.credentials, id), "p0");
    expect_no_record(dir.path());
}

// The same for a delete, which makes no credential-store call between its choice and its write: the other launcher
// changes the entry between the book read under the entry's lock and the book read again to write it (just before
// the delete asks for addressbook.json.lock again). The delete is
// refused as busy with the other's book kept, the password where it was (the credential store or the vault) and no
// record left.
TEST(EntryLockCommands, AnEntryChangedBesideItsLockRefusesTheDeleteWithNothingLeft) {
    for (const book::Store kept : {book::Store::credman, book::Store::vault}) {
        SCOPED_TRACE(book::store_word(kept));
        testkit::TempDir dir;
        const fs::path book_path = dir / "addressbook.json";
        plant(dir.path(), kept);
        Process p(dir.path());
        p.vault.unlock();
        if (kept == book::Store::credman) {
            keep_in(*p.credentials, "p0");
        } else {
            p.vault.keep(id, "p0");
        }
        const std::string theirs = book::book_text({book::Entry{id, "Theirs", "10.0.0.9", "u", kept, ""}}, {});
        // The delete takes addressbook.json.lock twice: for the reading its choice is made on, and again for its
        // write. The other launcher writes its book under that lock just before the second take.
        testkit::LockCalls book_locks("addressbook.json.lock");
        book_locks.before_take(2, [&] {
            auto lock = store::take_lock(store::store_lock_path(book_path), "busy");
            ASSERT_TRUE(lock) << lock.error();
            testkit::write_file(book_path, theirs);
        });
        const Answer answer = p.call("book_delete", R"({"id":")" + id + R"("})");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, said::book_busy);
        EXPECT_EQ(testkit::read_file(book_path), theirs);
        EXPECT_EQ(kept == book::Store::credman ? in_keyring(*p.credentials, id) : p.vault.in_file(id), "p0");
        expect_no_record(dir.path());
    }
}

// A record left by a change stopped midway names an entry whose change another holder is making now: the next open
// of the credential store leaves it for later rather than remove the item that change is putting; once that holder
// has let go, the next open makes it as the book then says.
TEST(EntryLockCommands, AnOpenOfTheStoreLeavesARecordOfAnEntryBeingChanged) {
    testkit::TempDir dir;
    plant(dir.path(), book::Store::none);
    cred::FakeStore keyring;
    Launcher one(dir.path(), keyring);
    const fs::path book_path = dir / "addressbook.json";
    leave_record(book_path, {{id, {}, true}});  // a move to nowhere killed midway
    // Another launcher's move back into the credential store: its lock held, its password put, its book not yet.
    auto held = book::lock_entries(book_path, {id});
    ASSERT_TRUE(held);
    keep_in(keyring, "p1");
    book::make_all_owed(one.p.state.keepers(), book_path);
    EXPECT_EQ(in_keyring(keyring, id), "p1") << "the open removed a put on its way to the book";
    std::size_t records = 0;
    for (const auto& file : fs::directory_iterator(dir.path()))
        records += file.path().filename().string().starts_with("addressbook.owed") ? 1 : 0;
    EXPECT_EQ(records, 1u);
    held->release_all();
    // That launcher was stopped before its book: the entry is kept nowhere, and the next open removes the item.
    book::make_all_owed(one.p.state.keepers(), book_path);
    EXPECT_EQ(in_keyring(keyring, id), "(none)");
    expect_no_record(dir.path());
}

// A save is chosen and written on the book as read under addressbook.json.lock, never on this launcher's copy:
// another launcher's change made since that copy was read is kept. A save whose road uses no credential store
// (between the vault and nowhere) holds that lock from the reading its road is chosen on to its write, so that no
// change comes between; one whose road calls the credential store lets it go for those calls, and reads the book
// again for the write.
TEST(EntryLockCommands, ASaveWritesOnTheBookReadUnderItsLockAndHoldsItWhereNoKeyringCallComesBetween) {
    using book::Store;
    struct Case {
        const char* what;
        Store before;
        std::string arguments;
        bool held_throughout;
        std::string in_vault;    // the entry's password in vault.json after the save
        std::string in_keyring;  // and in the credential store
    };
    const std::vector<Case> cases = {
        {"kept nowhere, renamed", Store::none, save_args(id, "Saved", "none"), false, "(none)", "(none)"},
        {"into the vault", Store::none, save_args(id, "Saved", "vault", R"("pv")"), true, "pv", "(none)"},
        {"a new password in the vault", Store::vault, save_args(id, "Saved", "vault", R"("pv")"), true, "pv", "(none)"},
        {"out of the vault", Store::vault, save_args(id, "Saved", "none"), false, "(none)", "(none)"},
        {"into the credential store", Store::none, save_args(id, "Saved", "credman", R"("pc")"), false, "(none)", "pc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        const fs::path book_path = dir / "addressbook.json";
        auto book_of = [&](const std::string& other_name) {
            return book::book_text({book::Entry{id, "Planted", "10.0.0.1", "u", c.before, ""},
                                    book::Entry{"00000000000000f2", other_name, "10.0.0.2", "u", Store::none, ""}},
                                   {});
        };
        testkit::write_file(book_path, book_of("Other"));
        Process p(dir.path());  // its copy of the book read now
        p.vault.unlock();
        if (c.before == Store::vault) p.vault.keep(id, "p0");
        {
            auto lock = store::take_lock(store::store_lock_path(book_path), "busy");
            ASSERT_TRUE(lock) << lock.error();
            testkit::write_file(book_path, book_of("Theirs"));
        }
        // Held from the reading to the write, addressbook.json.lock is taken once; let go for the credential store's
        // calls, it is taken again for the write.
        testkit::LockCalls book_locks("addressbook.json.lock");
        const Answer answer = p.call("book_save", c.arguments);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(book_locks.taken(), c.held_throughout ? 1u : 2u);
        auto book = book::read_book(book_path);
        ASSERT_TRUE(book) << book.error();
        ASSERT_EQ(book->entries.size(), 2u);
        EXPECT_EQ(book->entries[0].id, id);
        EXPECT_EQ(book->entries[0].name, "Saved");
        EXPECT_EQ(book->entries[1].name, "Theirs");
        EXPECT_EQ(p.vault.in_file(id), c.in_vault);
        EXPECT_EQ(in_keyring(*p.credentials, id), c.in_keyring);
        expect_no_record(dir.path());
    }
}

// A delete of another launcher was killed before its removal: its record is left, owing the item of an id the book
// no longer names. A page that still shows the entry saves it kept nowhere: the save brings it back under its id,
// and first opens the credential store so that the removal the record owes is made while the book lacks the id,
// rather than leave an item that no record would remove once the book names the id again.
TEST(EntryLockCommands, ASaveOfAnIdThatALeftRecordNamesMakesTheRemovalFirst) {
    testkit::TempDir dir;
    plant(dir.path(), book::Store::none);
    cred::FakeStore keyring;
    Launcher page(dir.path(), keyring);  // its copy of the book still holds the entry
    testkit::write_file(dir / "addressbook.json", book::book_text({}, {}));
    keep_in(keyring, "p0");
    leave_record(dir / "addressbook.json", {{id, {}}});
    const Answer saved = page.p.call("book_save", save_args(id, "Back", "none"));
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(only_entry(dir.path()).id, id);
    EXPECT_EQ(in_keyring(keyring, id), "(none)");
    expect_no_record(dir.path());
}

// The page's copy says the entry is kept nowhere, but another launcher has since put its password in the credential
// store: the save finds that under the entry's lock and opens the store then, which may wait for the person's
// answer to a prompt for as long as the person likes. Meanwhile the launcher's other saves and deletes answer: the
// open holds neither the entry's lock nor the launcher's turn of its changes.
TEST(EntryLockCommands, AStoreOpenedMidwayForAMovedEntryHoldsUpNoOtherChange) {
    testkit::TempDir dir;
    testkit::write_file(dir / "addressbook.json",
                        book::book_text({book::Entry{id, "Planted", "10.0.0.1", "u", book::Store::none, ""},
                                         book::Entry{"n", "N", "10.0.0.2", "u", book::Store::none, ""}},
                                        {}));
    cred::FakeStore keyring;
    Launcher page(dir.path(), keyring);
    Launcher other(dir.path(), keyring);
    ASSERT_TRUE(page.p.call("book_list", "{}").ok);  // the page's copy: the entry kept nowhere
    const Answer moved = other.p.call("book_save", save_args(id, "Other's", "credman", R"("theirs")"));
    ASSERT_TRUE(moved.ok) << moved.text;

    page.gate->hold_call(1);  // the store's open, as a prompt nobody has answered yet
    auto renamed =
        std::async(std::launch::async, [&] { return page.call_beside("book_save", save_args(id, "Renamed", "none")); });
    ASSERT_TRUE(page.gate->held_within(60s)) << "the save did not open the store";
    auto beside = std::async(std::launch::async, [&] {
        Answer saved = page.call_beside("book_save", save_args("n", "N renamed", "none"));
        Answer deleted = page.call_beside("book_delete", R"({"id":"n"})");
        return std::pair{saved, deleted};
    });
    const bool answered = beside.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "another entry's change waited for the store's open";
    page.gate->let_go();
    const auto [saved, deleted] = beside.get();
    EXPECT_TRUE(saved.ok) << saved.text;
    EXPECT_TRUE(deleted.ok) << deleted.text;
    const Answer answer = renamed.get();
    EXPECT_TRUE(answer.ok) << answer.text;
    const book::Entry entry = only_entry(dir.path());
    EXPECT_EQ(entry.name, "Renamed");
    EXPECT_EQ(entry.store, book::Store::none);
    EXPECT_EQ(in_keyring(keyring, id), "(none)");
}

// One entry's save stands at a keyring call (a keyring that does not answer holds it there as long as its timeout
// allows): the launcher's changes of other entries, which need no keyring, answer meanwhile. Only the entry's own
// lock is held across its keyring calls.
TEST(EntryLockCommands, ASaveHeldAtTheKeyringHoldsUpNoChangeOfAnotherEntry) {
    testkit::TempDir dir;
    testkit::write_file(dir / "addressbook.json",
                        book::book_text({book::Entry{"k", "K", "10.0.0.1", "u", book::Store::credman, ""},
                                         book::Entry{"v", "V", "10.0.0.2", "u", book::Store::vault, ""},
                                         book::Entry{"n", "N", "10.0.0.3", "u", book::Store::none, ""}},
                                        {}));
    cred::FakeStore keyring;
    Launcher one(dir.path(), keyring);
    one.p.vault.unlock();
    // The calls of a save of a new password, the last being its put.
    std::size_t before = one.gate->calls();
    const Answer first = one.p.call("book_save", save_args("k", "K", "credman", R"("p1")"));
    ASSERT_TRUE(first.ok) << first.text;
    const std::size_t calls = one.gate->calls() - before;
    ASSERT_GT(calls, 0u);

    one.gate->hold_call(calls);
    auto held = std::async(std::launch::async,
                           [&] { return one.call_beside("book_save", save_args("k", "K", "credman", R"("p2")")); });
    ASSERT_TRUE(one.gate->held_within(60s)) << "the save made no put";
    auto beside = std::async(std::launch::async, [&] {
        Answer vault = one.call_beside("book_save", save_args("v", "V", "vault", R"("pv")"));
        Answer nowhere = one.call_beside("book_save", save_args("n", "N renamed", "none"));
        Answer deleted = one.call_beside("book_delete", R"({"id":"n"})");
        return std::vector<Answer>{vault, nowhere, deleted};
    });
    EXPECT_EQ(beside.wait_for(60s), std::future_status::ready) << "another entry's change waited for the keyring";
    one.gate->let_go();
    for (const Answer& answer : beside.get()) EXPECT_TRUE(answer.ok) << answer.text;
    const Answer answer = held.get();
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(in_keyring(keyring, "k"), "p2");
    EXPECT_EQ(one.p.vault.in_file("v"), "pv");
}

// A save from the vault to the vault makes no call to the credential store, even with the keyring stopped: it
// answers at once. A new entry kept nowhere makes none either (its id names no item). A save of an entry kept
// nowhere, by rename, with a password typed, or out of the vault, removes the item of its id there.
TEST(EntryLockCommands, ASaveFromTheVaultToTheVaultNeverCallsTheCredentialStore) {
    testkit::TempDir dir;
    testkit::write_file(dir / "addressbook.json",
                        book::book_text({book::Entry{"v", "V", "10.0.0.1", "u", book::Store::vault, ""},
                                         book::Entry{"n", "N", "10.0.0.2", "u", book::Store::none, ""}},
                                        {}));
    cred::FakeStore keyring;
    Launcher one(dir.path(), keyring);
    one.p.vault.unlock();
    keyring.hold();  // a keyring that does not answer
    for (const auto& arguments : {save_args("v", "V renamed", "vault"), save_args("v", "V new", "vault", R"("pv")"),
                                  save_args("", "New", "none")}) {
        const Answer answer = one.p.call("book_save", arguments);
        EXPECT_TRUE(answer.ok) << answer.text;
    }
    EXPECT_EQ(one.gate->calls(), 0u);
    EXPECT_EQ(one.p.vault.in_file("v"), "pv");
    keyring.release();
}

TEST(EntryLockCommands, ASaveKeptNowhereLeavesNoItemOfItsIdInTheCredentialStore) {
    using book::Store;
    struct Case {
        const char* what;
        Store before;
        std::string arguments;
    };
    const Case cases[] = {
        {"a rename", Store::none, save_args(id, "Renamed", "none")},
        {"a password typed", Store::none, save_args(id, "Typed", "none", R"("typed")")},
        {"out of the vault", Store::vault, save_args(id, "Out", "none")},
        {"out of the vault, a password typed", Store::vault, save_args(id, "Out", "none", R"("typed")")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        plant(dir.path(), c.before);
        cred::FakeStore keyring;
        Launcher one(dir.path(), keyring);
        one.p.vault.unlock();
        if (c.before == Store::vault) one.p.vault.keep(id, "p0");
        keep_in(keyring, "another program's, or left before");
        const Answer answer = one.p.call("book_save", c.arguments);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(only_entry(dir.path()).store, Store::none);
        EXPECT_EQ(in_keyring(keyring, id), "(none)");
        EXPECT_EQ(one.p.vault.in_file(id), "(none)");
        expect_no_record(dir.path());
    }
}

// The credential store turns locked after its open. At the look for an item under the id: the save is refused with
// nothing written, the entry, the vault and the item as they were, nothing owed. At the removal, once the book is
// written: a save out of the vault stays saved, since the vault's copy is gone, says what was done, and leaves the
// removal owed to the store's next open; a save that moved nothing is undone, the entry and the item as they were.
TEST(EntryLockCommands, ASaveKeptNowhereWhoseLookOrRemovalIsRefusedSaysWhatWasWritten) {
    using book::Store;
    struct Case {
        const char* what;
        Store before;
        std::size_t locked_at;  // the store's call that meets it locked: 2 the look, 3 the removal
        bool saved;
        const char* left_after_next_open;
    };
    const Case cases[] = {
        {"kept nowhere, at the look", Store::none, 2, false, "left"},
        {"out of the vault, at the look", Store::vault, 2, false, "left"},
        {"kept nowhere, at the removal", Store::none, 3, false, "left"},
        {"out of the vault, at the removal", Store::vault, 3, true, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        plant(dir.path(), c.before);
        cred::FakeStore keyring;
        Launcher one(dir.path(), keyring);
        one.p.vault.unlock();
        if (c.before == Store::vault) one.p.vault.keep(id, "p0");
        keep_in(keyring, "left");
        keyring.turn_locked_at(c.locked_at);
        const Answer answer = one.p.call("book_save", save_args(id, "Renamed", "none"));
        EXPECT_FALSE(answer.ok) << answer.text;
        const book::Entry entry = only_entry(dir.path());
        EXPECT_EQ(entry.store, c.saved ? Store::none : c.before);
        EXPECT_EQ(entry.name, c.saved ? "Renamed" : "Planted");
        EXPECT_EQ(one.p.vault.in_file(id), c.saved || c.before == Store::none ? "(none)" : "p0");
        EXPECT_EQ(answer.text.rfind(std::string(said::saved_former_copy_owed), 0) == 0, c.saved) << answer.text;
        EXPECT_EQ(in_keyring(keyring, id), "left");
        ASSERT_FALSE(keyring.unlock());
        book::make_all_owed(one.p.state.keepers(), dir / "addressbook.json");
        EXPECT_EQ(in_keyring(keyring, id), c.left_after_next_open);
        expect_no_record(dir.path());
    }
}

// An export with passwords is held at its first credential-store read while another launcher changes an entry's
// password: a move from the credential store into the vault, from the vault into the credential store, a new password
// typed. The export reads under the locks of the book's entries, so the other launcher's change waits for them, and
// is refused as busy once its wait reaches its bound while the export stays held; let go, the export carries, for
// every entry, the password the book keeps for it as the export read it. The change then lands, and a second export
// carries it. The rows run side by side, each on a data folder of its own, so that their bounded waits overlap.
TEST(EntryLockCommands, AnExportCarriesThePasswordTheBookKeepsWhileAnotherLauncherChangesIt) {
    using book::Store;
    struct Row {
        const char* what;
        Store before;
        std::string change;  // the other launcher's save of the entry, renamed "Changed"
        Store after;
        const char* password_after;
    };
    const Row rows[] = {
        {"credential store to vault", Store::credman, save_args(id, "Changed", "vault"), Store::vault, "pm"},
        {"vault to credential store", Store::vault, save_args(id, "Changed", "credman"), Store::credman, "pm"},
        {"a new password typed", Store::credman, save_args(id, "Changed", "credman", R"("typed")"), Store::credman,
         "typed"},
    };
    const std::string master = "the master password of this test";
    const std::string export_args = R"({"passphrase":"correct horse battery","withPasswords":true})";
    // The export's passwords of its entries, by id and name.
    auto exported = [](const Answer& answer) {
        std::map<std::string, std::string> out;
        auto path = json::parse(answer.text);
        if (!path || !path->is_string()) return out;
        auto opened = transfer::open_export(testkit::read_file(path->text), "correct horse battery");
        if (!opened) return out;
        for (const book::Entry& entry : opened->entries) {
            auto found = opened->passwords.find(entry.id);
            out[entry.name + " " + std::string(book::store_word(entry.store))] =
                found == opened->passwords.end() ? "(none)" : found->second.text();
        }
        return out;
    };
    auto run = [&](const Row& row) {
        SCOPED_TRACE(row.what);
        testkit::TempDir dir;
        testkit::write_file(dir / "addressbook.json",
                            book::book_text({book::Entry{"00000000000000a0", "Beside", "10.0.0.2", "u", Store::credman,
                                                         ""},
                                             book::Entry{id, "Planted", "10.0.0.1", "u", row.before, ""}},
                                            {}));
        (void)vault::created_for_tests(dir.path(), master);
        cred::FakeStore keyring;
        Launcher exporter(dir.path(), keyring);
        Launcher other(dir.path(), keyring);
        for (Launcher* one : {&exporter, &other})
            ASSERT_EQ(one->p.text("vault_unlock", R"({"master":")" + master + R"("})"), "null");
        ASSERT_FALSE(
            cred::credential_write(keyring,
                                   std::get<cred::CredentialRecord>(cred::credential_entry("00000000000000a0")), "pb"));
        if (row.before == Store::credman) {
            keep_in(keyring, "pm");
        } else {
            ASSERT_EQ(other.p.text("book_save", save_args(id, "Planted", "vault", R"("pm")")),
                      book::write_entry(book::Entry{id, "Planted", "10.0.0.1", "u", Store::vault, ""}));
        }

        exporter.gate->hold_next_read();
        auto first = std::async(std::launch::async, [&] { return exporter.call_beside("book_export", export_args); });
        ASSERT_TRUE(exporter.gate->held_within(60s)) << "the export made no read";
        // The change waits for the entry's lock that the held export holds, up to its bound.
        const Answer refused = other.p.call("book_save", row.change);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text, said::book_busy);
        exporter.gate->let_go();
        const Answer answer = first.get();
        ASSERT_TRUE(answer.ok) << answer.text;
        const std::map<std::string, std::string> before{{"Beside credman", "pb"},
                                                        {"Planted " + std::string(book::store_word(row.before)), "pm"}};
        EXPECT_EQ(exported(answer), before);

        const Answer changed = other.p.call("book_save", row.change);
        ASSERT_TRUE(changed.ok) << changed.text;
        const Answer second = exporter.p.call("book_export", export_args);
        ASSERT_TRUE(second.ok) << second.text;
        const std::map<std::string, std::string> after{{"Beside credman", "pb"},
                                                       {"Changed " + std::string(book::store_word(row.after)),
                                                        row.password_after}};
        EXPECT_EQ(exported(second), after);
    };
    std::vector<std::future<void>> running;
    for (const Row& row : rows) running.push_back(std::async(std::launch::async, run, std::cref(row)));
    for (auto& one : running) one.get();
}

}  // namespace
}  // namespace pellora::commands
