#pragma once
// For tests that run inside a keyring of their own (tests/keyring/with-keyring): what the system or the person does
// to it from outside the program.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <set>
#include <string>

namespace testkit {

// Locks the keyring's default collection, as the system does after a while. Nothing unlocks it again without the
// person (no prompt can be shown in these tests), so only a test in a keyring of its own may call it.
inline void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(nullptr, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    ASSERT_EQ(error, nullptr) << error->message;
}

// The targets of every item of this program's form in the session's keyring, locked or not.
inline std::set<std::string> keyring_targets() {
    static const SecretSchema schema = {"org.kelvra.Pellora.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    GHashTable* none = secret_attributes_build(&schema, nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, &schema, none, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(none);
    std::set<std::string> targets;
    EXPECT_EQ(error, nullptr) << error->message;
    if (error) g_error_free(error);
    for (GList* item = items; item; item = item->next) {
        GHashTable* attributes = secret_item_get_attributes(SECRET_ITEM(item->data));
        if (const auto* target = static_cast<const char*>(g_hash_table_lookup(attributes, "target")))
            targets.insert(target);
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return targets;
}

}  // namespace testkit
