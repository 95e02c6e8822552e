// The one road of a change of an entry's password, step by step as a caller takes it, on a real vault file and a
// credential store in memory: carried through, the password is in exactly the store the entry names; refused
// before or at the book's write, every store is as it was and no record is left.
#include "book/password_change.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "book/book_file.hpp"
#include "book/entry_locks.hpp"
#include "book/stores_fixture.hpp"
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
