/*
 * Checks the entry password functions against a fake credential store and a vault file in a
 * temporary directory. The fixture holds two Keepers over the same credential store: one with an
 * unlocked vault slot, and one whose slot stays empty and so behaves as locked. What the vault
 * keeps is checked by opening vault.json again, so a put that changed only the map in memory would
 * not pass.
 */
#include "book/passwords.hpp"

#include <gtest/gtest.h>

#include "cred/credentials.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/testkit.hpp"
#include "vault/vault_slot.hpp"
#include "testkit/unlocked_vault.hpp"

namespace pellora::book {
namespace {

Entry kept_in(Store store, std::string id = "0123456789abcdef") {
    return Entry{std::move(id), "n", "10.0.0.1", "u", store, ""};
}

class EntryPasswords : public ::testing::Test {
protected:
    // The slot's lock is a temporary that ends with this statement; the calls under test take that
    // lock themselves.
    void SetUp() override { **slot.lock() = vault::unlocked_for_tests(dir / "vault.json"); }
    // The passwords vault.json holds now, opened under the unlocked key.
    vault::Secrets in_file() {
        auto now = vault::reload_vault(***slot.lock());
        EXPECT_TRUE(now && *now);
        // A reload that fails gives an empty map, but the expectation above has then already
        // failed the test, so an emptiness check cannot pass by accident.
        return now && *now ? std::move(**now) : vault::Secrets{};
    }

    ::testkit::TempDir dir;
    cred::FakeStore credentials;
    // Each slot stands before the SlotPasswords that refers to it, and those before the Keepers,
    // because members are built in this order and destroyed in reverse.
    vault::VaultSlot slot;
    vault::SlotPasswords unlocked_side{slot};
    vault::VaultSlot empty_slot;
    vault::SlotPasswords locked{empty_slot};
    Keepers keepers{credentials, unlocked_side};
    Keepers locked_keepers{credentials, locked};
};

TEST_F(EntryPasswords, StoreNoneKeepsNothing) {
    auto none = kept_in(Store::none);
    // Success here means the password was dropped: neither the credential store nor the vault file
    // may show it afterwards.
    EXPECT_TRUE(put_entry_password(keepers, none, cred::Secret("pw")));
    EXPECT_EQ(credentials.size(), 0u);
    EXPECT_TRUE(in_file().empty());
    auto read = vault_read_gate(keepers, none);
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    EXPECT_TRUE(remove_entry_password(keepers, none));
}

TEST_F(EntryPasswords, CredentialStoreEntries) {
    auto entry = kept_in(Store::credman);
    auto nothing = vault_read_gate(keepers, entry);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_TRUE(remove_entry_password(keepers, entry));  // nothing there counts as done

    ASSERT_TRUE(put_entry_password(keepers, entry, cred::Secret("secret")));
    EXPECT_TRUE(credentials.blob("0123456789abcdef.Kelvra Pellora"));
    auto read = vault_read_gate(keepers, entry);
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->text(), "secret");
    ASSERT_TRUE(remove_entry_password(keepers, entry));
    EXPECT_EQ(credentials.size(), 0u);
}

TEST_F(EntryPasswords, CredentialStoreFailuresAreWrapped) {
    auto entry = kept_in(Store::credman);
    // The failure stays set for the put, the removal and the read below, until it is cleared with
    // nullopt. All three must give the same sentence with a single prefix, although
    // vault_read_gate adds none itself.
    credentials.fail_with(cred::platform_failure("Windows error code 5"));
    const std::string sentence = "Credential Manager: Platform secure storage failure: Windows error code 5";
    auto put = put_entry_password(keepers, entry, cred::Secret("x"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), sentence);
    auto removed = remove_entry_password(keepers, entry);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), sentence);
    auto read = vault_read_gate(keepers, entry);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), sentence);

    credentials.fail_with(std::nullopt);
    // 1281 ASCII characters take 2562 bytes in UTF-16, two more than the limit of 2560, which the
    // message counts as chars.
    auto too_long = put_entry_password(keepers, entry, cred::Secret(std::string(1281, 'p')));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(),
              "Credential Manager: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
}

TEST_F(EntryPasswords, VaultEntriesGoThroughTheVaultSide) {
    auto entry = kept_in(Store::vault);
    ASSERT_TRUE(put_entry_password(keepers, entry, cred::Secret("v1")));
    ASSERT_TRUE(put_entry_password(keepers, entry, cred::Secret("v2")));
    // The second put replaced the first under the same id, so one entry is left and it holds "v2".
    EXPECT_EQ(in_file().size(), 1u);
    EXPECT_EQ(in_file().at("0123456789abcdef").text(), "v2");
    auto read = vault_read_gate(keepers, entry);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->text(), "v2");
    EXPECT_EQ(credentials.size(), 0u);
    ASSERT_TRUE(remove_entry_password(keepers, entry));
    EXPECT_TRUE(in_file().empty());
}

TEST_F(EntryPasswords, ALockedVaultRefusesReadsAndWritesButRemovingSucceeds) {
    auto entry = kept_in(Store::vault);
    auto read = vault_read_gate(locked_keepers, entry);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Unlock the vault first.");
    auto put = put_entry_password(locked_keepers, entry, cred::Secret("x"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "Unlock the vault first.");
    // A removal while locked succeeds without doing anything, unlike the read and the put above.
    EXPECT_TRUE(remove_entry_password(locked_keepers, entry));
}

}  // namespace
}  // namespace pellora::book
