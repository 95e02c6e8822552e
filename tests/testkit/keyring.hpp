#pragma once
// For tests that run inside a keyring of their own (tests/keyring/with-keyring): what the system or the person does
// to it from outside the program.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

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

}  // namespace testkit
