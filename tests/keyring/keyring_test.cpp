// The Secret Service store under the credential layer, against the real gnome-keyring that with-keyring starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <libsecret/secret.h>

#include "cred/credentials.hpp"
#include "testkit/keyring.hpp"
#include "testkit/testkit.hpp"

namespace pellora::cred {
namespace {

class SecretServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<CredentialStore> store = make_secret_service_store();
};

TEST_F(SecretServiceTest, WritesReadsReplacesAndDeletes) {
    const std::string id = "0123456789abcdef";
    auto record = std::get<CredentialRecord>(credential_entry(id));
    EXPECT_FALSE(read_entry_password(*store, id).password);

    ASSERT_FALSE(credential_write(*store, record, "first pässword 😀"));
    EXPECT_EQ(read_entry_password(*store, id).password->text(), "first pässword 😀");

    ASSERT_FALSE(credential_write(*store, record, "second"));
    EXPECT_EQ(read_entry_password(*store, id).password->text(), "second");

    EXPECT_FALSE(credential_delete(*store, record));
    EXPECT_FALSE(read_entry_password(*store, id).password);
    auto again = credential_delete(*store, record);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, FailureKind::not_found);
}

TEST_F(SecretServiceTest, AnEmptyPasswordReadsBackEmpty) {
    auto record = std::get<CredentialRecord>(credential_entry("empty"));
    ASSERT_FALSE(credential_write(*store, record, ""));
    auto read = read_entry_password(*store, "empty");
    ASSERT_TRUE(read.password);
    EXPECT_EQ(read.password->text(), "");
    EXPECT_FALSE(credential_delete(*store, record));
}

TEST_F(SecretServiceTest, CredentialsOfTwoEntriesStayApart) {
    auto a = std::get<CredentialRecord>(credential_entry("aaaa"));
    auto b = std::get<CredentialRecord>(credential_entry("bbbb"));
    ASSERT_FALSE(credential_write(*store, a, "pw-a"));
    ASSERT_FALSE(credential_write(*store, b, "pw-b"));
    ASSERT_FALSE(credential_delete(*store, a));
    EXPECT_FALSE(read_entry_password(*store, "aaaa").password);
    EXPECT_EQ(read_entry_password(*store, "bbbb").password->text(), "pw-b");
    ASSERT_FALSE(credential_delete(*store, b));
}

// The keyring keeps its items sealed: no file under the throwaway folders holds the password in the clear,
// in UTF-8 or in the UTF-16 form the credential carries.
TEST_F(SecretServiceTest, NoPasswordLandsInAFileInTheClear) {
    const std::string password = "plain-text-canary-7431";
    auto record = std::get<CredentialRecord>(credential_entry("canary"));
    ASSERT_FALSE(credential_write(*store, record, password));
    const char* work = std::getenv("PELLORA_KEYRING_WORK");
    ASSERT_NE(work, nullptr);
    auto wide = utf16le_bytes(password);
    std::string wide_text(wide.begin(), wide.end());
    std::size_t files = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(work)) {
        if (!item.is_regular_file()) continue;
        ++files;
        std::string bytes = testkit::read_file(item.path());
        EXPECT_EQ(bytes.find(password), std::string::npos) << item.path();
        EXPECT_EQ(bytes.find(wide_text), std::string::npos) << item.path();
    }
    EXPECT_GT(files, 0u);  // the keyring did write its sealed file there
    ASSERT_FALSE(credential_delete(*store, record));
}

// A keyring that is locked, and whose unlock the person refuses (here no prompt can be shown, so none is
// answered): a read, a write and a removal of a kept password are each the store's refusal, said as such, and
// never taken for a password that is not kept; the item stays as it was. Only the unlock asks.
TEST(SecretServiceLocked, EveryCallOnALockedKeyringIsTheStoresRefusal) {
    auto store = make_secret_service_store();
    const std::string id = "1111222233334444";
    auto record = std::get<CredentialRecord>(credential_entry(id));
    ASSERT_FALSE(credential_write(*store, record, "kept behind the lock"));
    const auto items = testkit::keyring_targets();
    testkit::lock_default_collection();

    const std::string refused = "Couldn't access platform secure storage: the keyring that holds it stayed locked";
    struct Call {
        const char* name;
        std::function<std::optional<StoreFailure>()> made;
    };
    const Call calls[] = {
        {"read",
         [&]() -> std::optional<StoreFailure> {
             auto read = credential_read(*store, record);
             if (auto* failure = std::get_if<StoreFailure>(&read)) return *failure;
             return std::nullopt;
         }},
        {"write", [&] { return credential_write(*store, record, "another"); }},
        {"remove", [&] { return credential_delete(*store, record); }},
        {"unlock", [&] { return store->unlock(); }},
        {"check_open", [&] { return store->check_open(); }},
    };
    for (const Call& call : calls) {
        auto failure = call.made();
        ASSERT_TRUE(failure) << call.name;
        EXPECT_EQ(failure->kind, FailureKind::no_access) << call.name;
        EXPECT_EQ(failure->text, refused) << call.name;
    }
    EXPECT_EQ(testkit::keyring_targets(), items);
    auto read = read_entry_password(*store, id);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(*read.error, "Credential Manager: " + refused);
    // A password that was never kept is still only missing.
    auto absent = read_entry_password(*store, "5555666677778888");
    EXPECT_FALSE(absent.password);
    EXPECT_FALSE(absent.error);
}

// The collections of the session's keyring, by path.
std::set<std::string> collection_paths() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    std::set<std::string> paths;
    if (!service) return paths;
    secret_service_load_collections_sync(service, nullptr, nullptr);
    GList* collections = secret_service_get_collections(service);
    for (GList* at = collections; at; at = at->next) paths.insert(g_dbus_proxy_get_object_path(G_DBUS_PROXY(at->data)));
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    return paths;
}

// A keyring with no default collection (none made yet): a write, which would make one and ask the person for its
// password, is refused instead, as is the question whether the store is open; no collection is made. Only the
// unlock, asked before any lock is taken, makes one.
TEST(SecretServiceWithoutKeyring, AWriteIsARefusalNeverAPromptToMakeOne) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(secret_service_set_alias_sync(service, SECRET_COLLECTION_DEFAULT, nullptr, nullptr, &error));
    ASSERT_EQ(error, nullptr);
    g_object_unref(service);
    const auto collections = collection_paths();
    const auto items = testkit::keyring_targets();

    auto store = make_secret_service_store();
    auto record = std::get<CredentialRecord>(credential_entry("1111222233335555"));
    const std::string refused = "Couldn't access platform secure storage: there is no keyring to keep it in yet";
    auto written = credential_write(*store, record, "kept nowhere yet");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->kind, FailureKind::no_access);
    EXPECT_EQ(written->text, refused);
    auto open = store->check_open();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->text, refused);
    EXPECT_EQ(collection_paths(), collections);
    EXPECT_EQ(testkit::keyring_targets(), items);
}

}  // namespace
}  // namespace pellora::cred
