// Secret Service (libsecret) backend of the credential store, for Linux desktops.
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/platform/folders.hpp"

#include <libsecret/secret.h>
#include <stdexcept>

namespace kestrune::platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {"org.kestrune.DeviceToken",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
    return &value;
}

struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};

class SecretServiceStore final : public CredentialStore {
  public:
    std::optional<std::string> get(const std::string& service,
                                   const std::string& account) override {
        ErrorGuard guard;
        gchar* secret =
            secret_password_lookup_sync(schema(), nullptr, &guard.error, "service", service.c_str(),
                                        "account", account.c_str(), nullptr);
        if (guard.error != nullptr) {
            throw std::runtime_error(std::string("credential store: ") + guard.error->message);
        }
        if (secret == nullptr) {
            return std::nullopt;
        }
        std::string value(secret);
        secret_password_free(secret);
        return value;
    }

    bool set(const std::string& service, const std::string& account,
             const std::string& secret) override {
        ErrorGuard guard;
        const std::string label = service + " (" + account + ")";
        const gboolean stored = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            &guard.error, "service", service.c_str(), "account", account.c_str(), nullptr);
        return stored != FALSE && guard.error == nullptr;
    }
};

} // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    // Without a session bus libsecret would try to autolaunch one; a helper
    // started from a service or over SSH must not hang or spawn daemons.
    if (!env("DBUS_SESSION_BUS_ADDRESS")) {
        return nullptr;
    }
    ErrorGuard guard;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &guard.error);
    if (service == nullptr || guard.error != nullptr) {
        return nullptr;
    }
    g_object_unref(service);
    return std::make_shared<SecretServiceStore>();
}

} // namespace kestrune::platform
