// The Secret Service backend of SecretStore. Items carry the program's schema with one attribute,
// "slot"; their label names the slot, never the secret. Secrets pass through libsecret's own memory
// only as long as a call needs them.
#include <libsecret/secret.h>

#include <algorithm>
#include <string>

#include "platform/secret_store.hpp"

namespace qv::platform {
namespace {

// The schema is static because libsecret gets a pointer to it on every call. With no flags set,
// the schema name is part of the match, so changing the name would leave stored items unfound. The
// entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.morvek.quorvantelix-v2.ApiKey",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"slot", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes ownership of the error: the message is copied before the error is freed. Null is accepted
// and gives "unknown error", which set() relies on when a store fails without details.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return "Secret service unavailable: " + text;
}

// Keeps no state between calls. Each method copies the slot into a std::string, because libsecret
// needs a terminated string and a string_view may not have one. The null after the key ends the
// variable list of attributes.
class LibsecretStore final : public SecretStore {
public:
    expected<std::optional<std::string>, std::string> get(std::string_view slot) override {
        std::string key(slot);
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "slot", key.c_str(), nullptr);
        if (error) {
            if (value) secret_password_free(value);
            return unexpected(take_error(error));
        }
        // Null without an error means that the store has no item for this slot, which is an empty
        // result and not a failure. The order of the checks matters, since a failed lookup also
        // returns null.
        if (!value) return std::optional<std::string>{};
        std::string out(value);
        // libsecret's own free function clears the memory before releasing it, which a plain
        // g_free would not do.
        secret_password_free(value);
        return std::optional<std::string>(std::move(out));
    }

    expected<void, std::string> set(std::string_view slot, std::string_view secret) override {
        std::string key(slot);
        std::string value(secret);
        std::string label = "Quorvantelix API key (" + key + ")";
        GError* error = nullptr;
        // An item with the same schema and slot is replaced, so a slot does not gather duplicates.
        gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                       nullptr, &error, "slot", key.c_str(), nullptr);
        // The copy of the secret is wiped before it is freed.
        std::fill(value.begin(), value.end(), '\0');
        // Either sign of failure counts, so success is reported only when the call returned true
        // and set no error.
        if (error || !ok) return unexpected(take_error(error));
        return {};
    }

    expected<void, std::string> remove(std::string_view slot) override {
        std::string key(slot);
        GError* error = nullptr;
        // The return value is ignored on purpose: it is false both on failure and when nothing was
        // removed. Only the error tells them apart, so removing a missing item succeeds.
        secret_password_clear_sync(schema(), nullptr, &error, "slot", key.c_str(), nullptr);
        if (error) return unexpected(take_error(error));
        return {};
    }
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace qv::platform
