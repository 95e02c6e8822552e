// The credential store of the signed-in user through the Secret Service (libsecret). Each credential is one item
// of the default collection whose attributes name its target, user and comment; the password blob is stored as
// the item's binary secret. Lookups and deletes name the item by its target alone, as the credential layer asks.
#include <libsecret/secret.h>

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

// The secret of an item that a search found and was asked to unlock and load.
std::variant<SecretBytes, StoreFailure> secret_of(SecretItem* item) {
    if (secret_item_get_locked(item)) return no_access_failure("the keyring that holds it stayed locked");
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

class SecretServiceStore final : public CredentialStore {
public:
    std::optional<StoreFailure> write(const CredentialRecord& record, const std::vector<std::uint8_t>& blob) override {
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
        GHashTable* attributes = secret_attributes_build(credential_schema(), "target", target.c_str(), nullptr);
        GError* error = nullptr;
        // The search unlocks a locked keyring through the system's prompt. A dismissed prompt fails nothing: the
        // item comes back still locked and without its secret, which is the store refusing us, not a missing
        // credential.
        GList* items = secret_service_search_sync(nullptr, credential_schema(), attributes,
                                                  static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK |
                                                                                 SECRET_SEARCH_LOAD_SECRETS),
                                                  nullptr, &error);
        g_hash_table_unref(attributes);
        if (error) return classify(error);
        if (!items) return not_found_failure();
        std::variant<SecretBytes, StoreFailure> result = secret_of(SECRET_ITEM(items->data));
        g_list_free_full(items, g_object_unref);
        return result;
    }

    std::optional<StoreFailure> remove(const std::string& target) override {
        GError* error = nullptr;
        gboolean removed =
            secret_password_clear_sync(credential_schema(), nullptr, &error, "target", target.c_str(), nullptr);
        if (error) return classify(error);
        if (!removed) return not_found_failure();
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace pellora::cred
