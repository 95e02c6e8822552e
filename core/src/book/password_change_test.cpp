// The one road of a change of an entry's password, step by step as a caller takes it, on a real vault file and a
// credential store in memory: carried through, the password is in exactly the store the entry names; refused
// before or at the book's write, every store is as it was and no record is left.
#include "book/password_change.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "book/book_file.hpp"
#include "book/entry_locks.hpp"
#include "testkit/book_stores.hpp"
#include "cred/credentials.hpp"

namespace pellora::book {
namespace {

namespace fs = std::filesystem;

Entry entry(Store store) { return Entry{"e1", "E", "10.0.0.1", "u", store, ""}; }

struct Row {
    const char* name;
    std::optional<Store> former;  // kept with "p0"; none: a new entry
    std::optional<Store> after;   // none: a delete
    const char* typed;            // nullptr: none
    const char* keyring;          // what the credential store keeps once carried through
    const char* vault;            // what vault.json keeps once carried through
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PasswordRoadTest : public ::testing::TestWithParam<Row>, protected BookStores {
protected:
    // The book holding the entry alone, or no entry.
    void write_only(const std::optional<Entry>& only) {
        std::vector<Entry> entries;
        if (only) entries.push_back(*only);
        write_book(entries);
    }
    void plant(const std::optional<Store>& former) {
        write_only(former ? std::optional<Entry>(entry(*former)) : std::nullopt);
        if (former == Store::credman) {
            ASSERT_FALSE(cred::credential_write(credentials,
                                                std::get<cred::CredentialRecord>(cred::credential_entry("e1")), "p0"));
        }
        if (former == Store::vault) { ASSERT_TRUE(vault.put("e1", cred::Secret("p0"))); }
    }
    std::string in_keyring() {
        auto read = cred::read_entry_password(credentials, "e1");
        return read.error ? "failed" : read.password ? read.password->text() : "(none)";
    }
    std::string in_vault() {
        auto read = vault.read_current("e1");
        return !read ? "failed" : *read ? (*read)->text() : "(none)";
    }
    bool records_left() { return !records().empty(); }
};

TEST_P(PasswordRoadTest, CarriedThroughThePasswordIsWhereTheEntrySaysAndRefusedNothingChanged) {
    const Row& row = GetParam();
    const std::optional<Entry> former = row.former ? std::optional<Entry>(entry(*row.former)) : std::nullopt;
    const std::optional<Entry> after = row.after ? std::optional<Entry>(entry(*row.after)) : std::nullopt;
    const std::optional<cred::Secret> typed = row.typed ? std::optional<cred::Secret>(row.typed) : std::nullopt;
    {
        SCOPED_TRACE("refused at the book's write");
        plant(row.former);
        const std::string keyring_before = in_keyring();
        const std::string vault_before = in_vault();
        auto locks = lock_entries(book_path, {"e1"});
        ASSERT_TRUE(locks);
        auto road = PasswordRoad::begin(keepers, book_path, former, after, typed ? &*typed : nullptr);
        ASSERT_TRUE(road) << road.error();
        ASSERT_TRUE(road->before_book(keepers));
        // The book's write refused: nothing of it is written.
        road->take_back_vault(keepers);
        road->give_back(keepers);
        road->drop_record();
        EXPECT_EQ(in_keyring(), keyring_before);
        EXPECT_EQ(in_vault(), vault_before);
        EXPECT_FALSE(records_left());
    }
    {
        SCOPED_TRACE("carried through");
        auto locks = lock_entries(book_path, {"e1"});
        ASSERT_TRUE(locks);
        auto road = PasswordRoad::begin(keepers, book_path, former, after, typed ? &*typed : nullptr);
        ASSERT_TRUE(road) << road.error();
        ASSERT_TRUE(road->before_book(keepers));
        write_only(after);
        ASSERT_TRUE(road->after_book(keepers));
        ASSERT_TRUE(road->finish(keepers));
        EXPECT_EQ(in_keyring(), row.keyring);
        EXPECT_EQ(in_vault(), row.vault);
        EXPECT_FALSE(records_left());
    }
}

// A change stopped between its put and its book's write, by a kill (the road let go with nothing more made) or by
// a refusal whose give-back the credential store refuses too: the next open of the store, in another process (no
// memory of this one's), finds every store as it was before the change and no record left. Only a new password put
// over the entry's own credential-store item stays: that item is the entry's either way.
TEST_P(PasswordRoadTest, StoppedAfterItsPutTheNextOpenLeavesTheStoresAsTheyWere) {
    const Row& row = GetParam();
    if (row.former == Store::credman && row.after == Store::credman && row.typed) GTEST_SKIP();
    const std::optional<Entry> former = row.former ? std::optional<Entry>(entry(*row.former)) : std::nullopt;
    const std::optional<Entry> after = row.after ? std::optional<Entry>(entry(*row.after)) : std::nullopt;
    const std::optional<cred::Secret> typed = row.typed ? std::optional<cred::Secret>(row.typed) : std::nullopt;
    plant(row.former);
    const std::string keyring_before = in_keyring();
    const std::string vault_before = in_vault();
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused, the give-back refused too" : "killed after the put");
        {
            CredentialGiveBacks kept_by_that_process;
            const Keepers theirs{credentials, vault, &kept_by_that_process};
            auto locks = lock_entries(book_path, {"e1"});
            ASSERT_TRUE(locks);
            auto road = PasswordRoad::begin(theirs, book_path, former, after, typed ? &*typed : nullptr);
            ASSERT_TRUE(road) << road.error();
            if (refused) {
                credentials.fail_with(cred::no_access_failure("the keyring stopped answering"));
                road->give_back(theirs);
                credentials.fail_with(std::nullopt);
            }
        }  // the process ends: its locks and its record let go
        make_all_owed(keepers, book_path);
        EXPECT_EQ(in_keyring(), keyring_before);
        EXPECT_EQ(in_vault(), vault_before);
        EXPECT_FALSE(records_left());
    }
}

// A save refused after its put, whose give-back the credential store refused, and then another launcher's save of
// the same entry into the credential store with the very password typed again: that password is the entry's, and
// neither this launcher's next write of the store nor its next open removes it.
TEST(PasswordRoadGiveBack, AnotherLaunchersPasswordPutSinceUnderTheIdIsNeverRemoved) {
    BookStores stores;
    CredentialGiveBacks give_backs;
    const Keepers mine{stores.credentials, stores.vault, &give_backs};
    const Entry in_vault = entry(Store::vault);
    const Entry in_credentials = entry(Store::credman);
    stores.write_book({in_vault});
    ASSERT_TRUE(stores.vault.put("e1", cred::Secret("p0")));
    const cred::Secret typed("p1");
    {
        auto locks = lock_entries(stores.book_path, {"e1"});
        ASSERT_TRUE(locks);
        auto road = PasswordRoad::begin(mine, stores.book_path, in_vault, in_credentials, &typed);
        ASSERT_TRUE(road) << road.error();
        // The book's write refused; the store refuses the give-back's call as well.
        stores.credentials.fail_with(cred::no_access_failure("the keyring stopped answering"));
        road->give_back(mine);
        stores.credentials.fail_with(std::nullopt);
    }
    {
        SCOPED_TRACE("another launcher's save");
        const Keepers theirs{stores.credentials, stores.vault};
        auto locks = lock_entries(stores.book_path, {"e1"});
        ASSERT_TRUE(locks);
        auto road = PasswordRoad::begin(theirs, stores.book_path, in_vault, in_credentials, &typed);
        ASSERT_TRUE(road) << road.error();
        ASSERT_TRUE(road->before_book(theirs));
        stores.write_book({in_credentials});
        ASSERT_TRUE(road->after_book(theirs));
        ASSERT_TRUE(road->finish(theirs));
    }
    // This launcher's next write of the store (another entry's password), then its next open.
    const Entry other{"e2", "F", "10.0.0.2", "u", Store::credman, ""};
    ASSERT_TRUE(put_entry_password(mine, other, cred::Secret("q")));
    make_all_owed(mine, stores.book_path);
    auto kept = cred::read_entry_password(stores.credentials, "e1");
    ASSERT_FALSE(kept.error);
    ASSERT_TRUE(kept.password) << "another launcher's password was removed";
    EXPECT_EQ(kept.password->text(), "p1");
    EXPECT_TRUE(stores.records().empty());
}

// The credential store as one launcher reaches it, through a door that runs `at_read` when that launcher reads the
// given id's item: the moment another launcher's call may come between its read and its write.
class ReadMoment final : public cred::CredentialStore {
public:
    explicit ReadMoment(cred::CredentialStore& store) : store_(store) {}

    std::string id;
    std::function<void()> at_read;

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        return store_.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        auto read = store_.read(target);
        if (at_read && target.starts_with(id + ".")) std::exchange(at_read, nullptr)();
        return read;
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override { return store_.remove(target); }

private:
    cred::CredentialStore& store_;
};

// This launcher's save of e1 ("p0" kept in the credential store) with a new password, refused after its put, and
// the store refusing the give-back too: the give-back of "p0" is kept for this launcher's next write of the store.
void refused_save_keeping_its_give_back(BookStores& stores, const Keepers& mine, const char* typed_text) {
    const Entry in_credentials = entry(Store::credman);
    const cred::Secret typed(typed_text);
    auto locks = lock_entries(stores.book_path, {"e1"});
    ASSERT_TRUE(locks);
    auto road = PasswordRoad::begin(mine, stores.book_path, in_credentials, in_credentials, &typed);
    ASSERT_TRUE(road) << road.error();
    stores.credentials.fail_with(cred::no_access_failure("the keyring stopped answering"));
    road->give_back(mine);
    stores.credentials.fail_with(std::nullopt);
}

std::string in_store(cred::CredentialStore& store, const std::string& id) {
    auto read = cred::read_entry_password(store, id);
    return read.error ? "failed" : read.password ? read.password->text() : "(none)";
}

// e1 kept in the credential store with "p0", and a save of "p1" refused with its give-back refused too: the store
// holds "p1", and the give-back of "p0" is kept.
void kept_give_back_of_p0(BookStores& stores, const Keepers& mine) {
    stores.write_book({entry(Store::credman)});
    ASSERT_FALSE(cred::credential_write(stores.credentials,
                                        std::get<cred::CredentialRecord>(cred::credential_entry("e1")), "p0"));
    refused_save_keeping_its_give_back(stores, mine, "p1");
    ASSERT_EQ(in_store(stores.credentials, "e1"), "p1") << "the give-back was made after all";
}

// A give-back kept from a refused save is made by a later write of another entry only under its own entry's lock:
// while another launcher's change of the entry holds that lock, the give-back waits, and the password that change
// puts (at the moment this launcher would have read the item, between its read and its write) stays. Once the lock
// is let go, the next write makes it, as the store then holds.
TEST(PasswordRoadGiveBack, AKeptGiveBackWaitsWhileAnotherLauncherHoldsItsEntrysLock) {
    struct Case {
        const char* what;
        bool other_puts;         // the other launcher's change puts "p2" (else it changes no password: a rename)
        const char* while_held;  // e1's item after this launcher's write under the other's lock
        const char* afterwards;  // and after its next write, the lock let go
    };
    const Case cases[] = {
        {"another launcher's new password", true, "p2", "p2"},
        {"another launcher's rename", false, "p1", "p0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BookStores stores;
        ReadMoment door(stores.credentials);
        CredentialGiveBacks give_backs(stores.book_path);
        const Keepers mine{door, stores.vault, &give_backs};
        ASSERT_NO_FATAL_FAILURE(kept_give_back_of_p0(stores, mine));

        // The other launcher's change of e1, holding e1's lock on a descriptor of its own.
        auto theirs = lock_entries(stores.book_path, {"e1"});
        ASSERT_TRUE(theirs);
        bool put = false;
        auto their_put = [&] {
            if (!c.other_puts || std::exchange(put, true)) return;
            ASSERT_FALSE(cred::credential_write(stores.credentials,
                                                std::get<cred::CredentialRecord>(cred::credential_entry("e1")), "p2"));
        };
        door.id = "e1";
        door.at_read = their_put;
        // This launcher's next write: another entry's password.
        const Entry other{"e2", "F", "10.0.0.2", "u", Store::credman, ""};
        {
            auto mine_locked = lock_entries(stores.book_path, {"e2"});
            ASSERT_TRUE(mine_locked);
            ASSERT_TRUE(put_entry_password(mine, other, cred::Secret("q")));
        }
        their_put();  // its put, where this launcher's write never read e1
        door.at_read = nullptr;
        EXPECT_EQ(in_store(stores.credentials, "e1"), c.while_held);
        theirs->release_all();

        {
            auto mine_locked = lock_entries(stores.book_path, {"e2"});
            ASSERT_TRUE(mine_locked);
            ASSERT_TRUE(put_entry_password(mine, other, cred::Secret("q2")));
        }
        EXPECT_EQ(in_store(stores.credentials, "e1"), c.afterwards);
        EXPECT_EQ(in_store(stores.credentials, "e2"), "q2");
    }
}

// A give-back kept from a refused save of an entry is made by this launcher's next change of that same entry, under
// the lock that change holds (no second take of it here): before that change reads what it would give back, so
// that, refused in turn, it leaves the entry's own password, not the one the earlier refusal put.
TEST(PasswordRoadGiveBack, AKeptGiveBackIsMadeByTheNextChangeOfItsOwnEntry) {
    BookStores stores;
    CredentialGiveBacks give_backs(stores.book_path);
    const Keepers mine{stores.credentials, stores.vault, &give_backs};
    ASSERT_NO_FATAL_FAILURE(kept_give_back_of_p0(stores, mine));
    {
        const Entry in_credentials = entry(Store::credman);
        const cred::Secret typed("p3");
        auto locks = lock_entries(stores.book_path, {"e1"});
        ASSERT_TRUE(locks);
        auto road = PasswordRoad::begin(mine, stores.book_path, in_credentials, in_credentials, &typed);
        ASSERT_TRUE(road) << road.error();
        EXPECT_EQ(in_store(stores.credentials, "e1"), "p3");
        road->give_back(mine);  // the book's write refused
    }
    EXPECT_EQ(in_store(stores.credentials, "e1"), "p0");
    // Nothing is left kept to write over a later save.
    const Entry other{"e2", "F", "10.0.0.2", "u", Store::credman, ""};
    ASSERT_FALSE(cred::credential_write(stores.credentials,
                                        std::get<cred::CredentialRecord>(cred::credential_entry("e1")), "p1"));
    {
        auto locks = lock_entries(stores.book_path, {"e2"});
        ASSERT_TRUE(locks);
        ASSERT_TRUE(put_entry_password(mine, other, cred::Secret("q")));
    }
    EXPECT_EQ(in_store(stores.credentials, "e1"), "p1");
}

// A move of the entry out of the credential store, with no password typed, carries the entry's own password: the
// give-back kept from an earlier refused save of it is made before the move reads the item, not after.
TEST(PasswordRoadGiveBack, AMoveOutOfTheCredentialStoreCarriesTheEntrysOwnPasswordNotARefusedSaves) {
    BookStores stores;
    CredentialGiveBacks give_backs(stores.book_path);
    const Keepers mine{stores.credentials, stores.vault, &give_backs};
    ASSERT_NO_FATAL_FAILURE(kept_give_back_of_p0(stores, mine));
    auto locks = lock_entries(stores.book_path, {"e1"});
    ASSERT_TRUE(locks);
    auto road = PasswordRoad::begin(mine, stores.book_path, entry(Store::credman), entry(Store::vault), nullptr);
    ASSERT_TRUE(road) << road.error();
    ASSERT_TRUE(road->before_book(mine));
    stores.write_book({entry(Store::vault)});
    ASSERT_TRUE(road->after_book(mine));
    ASSERT_TRUE(road->finish(mine));
    auto in_vault = stores.vault.read_current("e1");
    ASSERT_TRUE(in_vault && *in_vault);
    EXPECT_EQ((*in_vault)->text(), "p0");
    EXPECT_EQ(in_store(stores.credentials, "e1"), "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    StoreMoves, PasswordRoadTest,
    ::testing::Values(Row{"new_in_the_credential_store", std::nullopt, Store::credman, "p1", "p1", "(none)"},
                      Row{"new_in_the_vault", std::nullopt, Store::vault, "p1", "(none)", "p1"},
                      Row{"new_password_in_the_credential_store", Store::credman, Store::credman, "p1", "p1", "(none)"},
                      Row{"new_password_in_the_vault", Store::vault, Store::vault, "p1", "(none)", "p1"},
                      Row{"credential_store_to_the_vault", Store::credman, Store::vault, nullptr, "(none)", "p0"},
                      Row{"vault_to_the_credential_store", Store::vault, Store::credman, nullptr, "p0", "(none)"},
                      Row{"new_password_out_of_the_vault", Store::vault, Store::credman, "p1", "p1", "(none)"},
                      Row{"credential_store_to_nowhere", Store::credman, Store::none, nullptr, "(none)", "(none)"},
                      Row{"vault_to_nowhere", Store::vault, Store::none, nullptr, "(none)", "(none)"},
                      Row{"nowhere_to_the_credential_store", Store::none, Store::credman, "p1", "p1", "(none)"},
                      Row{"a_rename_in_the_credential_store", Store::credman, Store::credman, nullptr, "p0", "(none)"},
                      Row{"a_delete_from_the_credential_store", Store::credman, std::nullopt, nullptr, "(none)",
                          "(none)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::book
