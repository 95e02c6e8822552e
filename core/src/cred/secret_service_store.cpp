// The credential store of the signed-in user through the Secret Service (libsecret). Each credential is one item
// of the default collection whose attributes name its target, user and comment; the password blob is stored as
// the item's binary secret. Lookups and deletes name the item by its target alone, as the credential layer asks.
// Only unlock asks the person anything (a locked keyring's unlock, or the password of the keyring it makes when
// there is none); every other call goes through a service that refuses every prompt the keyring asks for, so that a
// keyring locked (or gone) since it was opened is a refusal, never a prompt.
#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <string_view>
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

// Whether the keyring answered that an object it was asked about is not there: an item another process removed
// between the search that found it and the call made on it. (gnome-keyring answers a call on an item's path that
// it no longer has as an unknown method: "No such secret item at path: …".)
bool vanished(const GError* error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) return true;
    if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_UNKNOWN_METHOD) return true;
    gchar* name = g_dbus_error_get_remote_error(error);
    const bool no_such = name && std::string_view(name) == "org.freedesktop.Secret.Error.NoSuchObject";
    g_free(name);
    return no_such;
}

// A keyring call made again while the item it is about vanished meanwhile, at most three times in all: each try
// finds the keyring as another process left it. `call` reports through `error`.
template <class Call>
auto again_while_vanished(GError*& error, Call call) {
    for (int tries = 1;; ++tries) {
        auto result = call();
        if (!error || !vanished(error) || tries == 3) return result;
        g_clear_error(&error);
    }
}

const char* const stayed_locked = "the keyring that holds it stayed locked";

const char* const no_keyring = "there is no keyring to keep it in yet";

// A Secret Service whose every prompt is refused on the spot (and dismissed at the keyring), as a locked
// keyring is refused: the calls a command makes while it holds a lock file go through it, so that nothing
// they ask can put a prompt before the person there. The keyring asks for one where a collection or an item
// is locked, or where a collection would be made.
struct NoPromptService {
    SecretService parent;
};
struct NoPromptServiceClass {
    SecretServiceClass parent_class;
};

G_DEFINE_TYPE(NoPromptService, no_prompt_service, SECRET_TYPE_SERVICE)

void dismiss(SecretPrompt* prompt) {
    g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                      nullptr);
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*, GError** error) {
    dismiss(prompt);
    g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, stayed_locked);
    return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
    dismiss(prompt);
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", stayed_locked);
    g_object_unref(task);
}

GVariant* refused_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_service_class_init(NoPromptServiceClass* type) {
    type->parent_class.prompt_sync = refuse_prompt_sync;
    type->parent_class.prompt_async = refuse_prompt_async;
    type->parent_class.prompt_finish = refused_prompt_finish;
}

void no_prompt_service_init(NoPromptService*) {}

// The service that asks nothing, one for the process (made on first use; it opens its session when a secret
// first travels), or the failure to reach the keyring.
std::variant<SecretService*, StoreFailure> service_without_prompts() {
    static std::mutex making;
    static SecretService* made = nullptr;
    std::lock_guard held(making);
    if (!made) {
        GError* error = nullptr;
        made = secret_service_open_sync(no_prompt_service_get_type(), nullptr, SECRET_SERVICE_NONE, nullptr, &error);
        if (error) {
            made = nullptr;
            return classify(error);
        }
    }
    return made;
}

// The secret of an item that a search found and was asked to load.
std::variant<SecretBytes, StoreFailure> secret_of(SecretItem* item) {
    if (secret_item_get_locked(item)) return no_access_failure(stayed_locked);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &error)) {
            if (error && vanished(error)) {
                g_error_free(error);
                return not_found_failure();  // removed since the search: not there now
            }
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
    auto quiet = service_without_prompts();
    if (auto* failure = std::get_if<StoreFailure>(&quiet)) {
        g_hash_table_unref(attributes);
        return *failure;
    }
    GError* error = nullptr;
    // A search that loads the secrets fails whole where an item it found is removed before its secret is read:
    // searched again, it finds the keyring as that removal left it.
    GList* items = again_while_vanished(error, [&] {
        return secret_service_search_sync(std::get<SecretService*>(quiet), credential_schema(), attributes,
                                          static_cast<SecretSearchFlags>(flags), nullptr, &error);
    });
    g_hash_table_unref(attributes);
    if (error) return classify(error);
    return items;
}

bool any_locked(GList* items) {
    for (GList* at = items; at; at = at->next)
        if (secret_item_get_locked(SECRET_ITEM(at->data))) return true;
    return false;
}

// The collection new items go to, looked up afresh (its lock state is the keyring's now), or none when the keyring
// has none yet. Through `service`, or the one that asks nothing when none is given.
std::variant<SecretCollection*, StoreFailure> default_collection(SecretService* service = nullptr) {
    if (!service) {
        auto quiet = service_without_prompts();
        if (auto* failure = std::get_if<StoreFailure>(&quiet)) return *failure;
        service = std::get<SecretService*>(quiet);
    }
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) return classify(error);
    return collection;
}

// The default collection, unlocked: none when there is none or it is locked. Asks nothing.
std::variant<SecretCollection*, StoreFailure> open_default_collection() {
    auto collection = default_collection();
    if (auto* failure = std::get_if<StoreFailure>(&collection)) return *failure;
    SecretCollection* held = std::get<SecretCollection*>(collection);
    if (!held) return no_access_failure(no_keyring);
    if (secret_collection_get_locked(held)) {
        g_object_unref(held);
        return no_access_failure(stayed_locked);
    }
    return held;
}

// The collection new items go to, made when the keyring has none (the keyring asks the person for the new
// keyring's password) and unlocked when locked (the system's unlock prompt): this program writes its items nowhere
// else. (An item of ours moved to another collection by hand is refused while that one is locked.) The one call
// that may wait for the person, through the service that lets the keyring prompt.
std::optional<StoreFailure> unlock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) return classify(error);
    auto collection = default_collection(service);
    if (auto* failure = std::get_if<StoreFailure>(&collection)) {
        g_object_unref(service);
        return *failure;
    }
    SecretCollection* held = std::get<SecretCollection*>(collection);
    if (!held) {
        SecretCollection* made = secret_collection_create_sync(service, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
        g_object_unref(service);
        if (error) return classify(error);
        if (!made) return no_access_failure(no_keyring);
        g_object_unref(made);
        return std::nullopt;
    }
    g_object_unref(service);
    if (!secret_collection_get_locked(held)) {
        g_object_unref(held);
        return std::nullopt;
    }
    // The system's prompt; a dismissed one unlocks nothing and fails nothing.
    GList* asked = g_list_prepend(nullptr, held);
    GList* unlocked = nullptr;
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

    std::optional<StoreFailure> check_open() override {
        auto collection = open_default_collection();
        if (auto* failure = std::get_if<StoreFailure>(&collection)) return *failure;
        g_object_unref(std::get<SecretCollection*>(collection));
        return std::nullopt;
    }

    std::optional<StoreFailure> write(const CredentialRecord& record, const std::vector<std::uint8_t>& blob) override {
        // Into the collection found open, through the service that asks nothing: a keyring without one, or one
        // locked now (before the call or during it), is refused, never made or unlocked here.
        auto collection = open_default_collection();
        if (auto* failure = std::get_if<StoreFailure>(&collection)) return *failure;
        SecretCollection* held = std::get<SecretCollection*>(collection);
        GHashTable* attributes =
            secret_attributes_build(credential_schema(), "target", record.target.c_str(), "user", record.user.c_str(),
                                    "comment", record.comment.c_str(), nullptr);
        // The value keeps its own copy in the Secret Service's secure memory and wipes it when freed.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(blob.data()),
                                              static_cast<gssize>(blob.size()), "application/octet-stream");
        GError* error = nullptr;
        // The item this one replaces, removed by another process during the call, fails it: made again, it is new.
        SecretItem* stored = again_while_vanished(error, [&] {
            return secret_item_create_sync(held, credential_schema(), attributes, record.target.c_str(), value,
                                           SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
        });
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        g_object_unref(held);
        if (error) return classify(error);
        if (!stored) return platform_failure("the secret service did not store the item");
        g_object_unref(stored);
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
            if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error) && error) {
                if (vanished(error))
                    g_error_free(error);  // removed meanwhile by another process: gone, as asked
                else
                    refused = classify(error);
            }
        }
        g_list_free_full(items, g_object_unref);
        return refused;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace pellora::cred
