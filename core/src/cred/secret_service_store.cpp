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
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "target", target.c_str(), nullptr);
        if (error) return classify(error);
        if (!value) return not_found_failure();
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        SecretBytes bytes(std::vector<std::uint8_t>(data, data + length));
        secret_value_unref(value);
        return bytes;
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
