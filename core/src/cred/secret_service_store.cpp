// The credential store of the signed-in user through the Secret Service (libsecret). Each credential is one item
// of the default collection whose attributes name its target, user and comment; the password blob is stored as
// the item's binary secret. Lookups and deletes name the item by its target alone, as the credential layer asks.
// Only unlock asks for a locked keyring's unlock; every other call finds a locked item or collection and refuses.
#include <libsecret/secret.h>

#include <string>
#include <vector>

#include "cred/credential_store.hpp"
#include "cred/credentials.hpp"

namespace pellora::cred {
namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "org.kelvra.Pellora.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// A locked collection or a refused prompt means the store is there but will not let us in; anything else is a
// failure of the store itself.
StoreFailure classify(GError* error) {
    std::string text = error->message ? error->message : "unknown error";
    bool refused = (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                   (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) ||
                   (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED);
    g_error_free(error);
    return refused ? no_access_failure(text) : platform_failure(text);
}

const char* const stayed_locked = "the keyring that holds it stayed locked";

// The secret of an item that a search found and was asked to load.
std::variant<SecretBytes, StoreFailure> secret_of(SecretItem* item) {
    if (secret_item_get_locked(item)) return no_access_failure(stayed_locked);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &error)) {
            if (error) return classify(error);
            return platform_failure("the secret service gave no secret for the item");
        }
        value = secret_item_get_secret(item);
        if (!value) return platform_failure("the secret service gave no secret for the item");
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    SecretBytes bytes(std::vector<std::uint8_t>(data, data + length));
    secret_value_unref(value);
    return bytes;
}

// The items of this program's form for the target, locked ones included, without asking for any unlock; with
// their secrets loaded when asked (a locked item's stays unloaded).
std::variant<GList*, StoreFailure> items_for(const std::string& target, bool load_secrets) {
    GHashTable* attributes = secret_attributes_build(credential_schema(), "target", target.c_str(), nullptr);
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, credential_schema(), attributes,
                                              static_cast<SecretSearchFlags>(flags), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return classify(error);
    return items;
}

bool any_locked(GList* items) {
    for (GList* at = items; at; at = at->next)
        if (secret_item_get_locked(SECRET_ITEM(at->data))) return true;
    return false;
}

// The collection new items go to, or none when the keyring has none yet (the store then makes it).
std::variant<SecretCollection*, StoreFailure> default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) return classify(error);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    if (error) return classify(error);
    return collection;
}

// The collection new items go to, unlocked when locked: this program writes its items nowhere else. (An item of
// ours moved to another collection by hand is refused while that one is locked.)
std::optional<StoreFailure> unlock_default_collection() {
    auto collection = default_collection();
    if (auto* failure = std::get_if<StoreFailure>(&collection)) return *failure;
    SecretCollection* held = std::get<SecretCollection*>(collection);
    if (!held) return std::nullopt;
    if (!secret_collection_get_locked(held)) {
        g_object_unref(held);
        return std::nullopt;
    }
    // The system's prompt; a dismissed one unlocks nothing and fails nothing.
    GList* asked = g_list_prepend(nullptr, held);
    GList* unlocked = nullptr;
    GError* error = nullptr;
    secret_service_unlock_sync(nullptr, asked, nullptr, &unlocked, &error);
    const bool opened = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    g_list_free_full(asked, g_object_unref);
    if (error) return classify(error);
    if (!opened) return no_access_failure(stayed_locked);
    return std::nullopt;
}

class SecretServiceStore final : public CredentialStore {
public:
    std::optional<StoreFailure> unlock() override { return unlock_default_collection(); }

    std::optional<StoreFailure> write(const CredentialRecord& record, const std::vector<std::uint8_t>& blob) override {
        // Storing in a locked collection would ask for its unlock here: refused instead.
        auto collection = default_collection();
        if (auto* failure = std::get_if<StoreFailure>(&collection)) return *failure;
        if (auto* held = std::get<SecretCollection*>(collection)) {
            const bool locked = secret_collection_get_locked(held);
            g_object_unref(held);
            if (locked) return no_access_failure(stayed_locked);
        }
        // The value keeps its own copy in the Secret Service's secure memory and wipes it when freed.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(blob.data()),
                                              static_cast<gssize>(blob.size()), "application/octet-stream");
        GError* error = nullptr;
        gboolean stored =
            secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, record.target.c_str(),
                                              value, nullptr, &error, "target", record.target.c_str(), "user",
                                              record.user.c_str(), "comment", record.comment.c_str(), nullptr);
        secret_value_unref(value);
        if (error) return classify(error);
        if (!stored) return platform_failure("the secret service did not store the item");
        return std::nullopt;
    }

    std::variant<SecretBytes, StoreFailure> read(const std::string& target) override {
        // A locked item comes back without its secret: the store refusing us, not a missing credential.
        auto found = items_for(target, true);
        if (auto* failure = std::get_if<StoreFailure>(&found)) return *failure;
        GList* items = std::get<GList*>(found);
        if (!items) return not_found_failure();
        std::variant<SecretBytes, StoreFailure> result = secret_of(SECRET_ITEM(items->data));
        g_list_free_full(items, g_object_unref);
        return result;
    }

    std::optional<StoreFailure> remove(const std::string& target) override {
        // Found locked ones included: an item the keyring hides behind its lock is there, and the removal is
        // refused; nothing is removed unless every item found can be.
        auto found = items_for(target, false);
        if (auto* failure = std::get_if<StoreFailure>(&found)) return *failure;
        GList* items = std::get<GList*>(found);
        if (!items) return not_found_failure();
        std::optional<StoreFailure> refused;
        if (any_locked(items)) refused = no_access_failure(stayed_locked);
        for (GList* at = items; at && !refused; at = at->next) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error) && error) refused = classify(error);
        }
        g_list_free_full(items, g_object_unref);
        return refused;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace pellora::cred
