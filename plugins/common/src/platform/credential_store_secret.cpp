// Secret Service (libsecret) backend of the credential store, for Linux desktops.
// libsecret and the GLib stack under it are loaded only when a session bus is
// there to talk to: every helper run would otherwise pay for a dozen libraries
// that most runs never use.
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/shared_library.hpp"

#include <libsecret/secret.h>
#include <stdexcept>

namespace kestrune::platform {
namespace {

struct SecretApi {
    decltype(&::secret_password_lookup_sync) lookup = nullptr;
    decltype(&::secret_password_store_sync) store = nullptr;
    decltype(&::secret_password_free) free_secret = nullptr;
    decltype(&::secret_service_get_sync) get_service = nullptr;
    decltype(&::g_error_free) free_error = nullptr;
    decltype(&::g_object_unref) unref = nullptr;
};

// The loaded functions, or null when libsecret is not installed.
const SecretApi* secret_api() {
    static const SecretApi* const api = []() -> const SecretApi* {
        static const SharedLibrary library("libsecret-1.so.0");
        static SecretApi loaded;
        const bool complete = library.resolve("secret_password_lookup_sync", loaded.lookup) &&
                              library.resolve("secret_password_store_sync", loaded.store) &&
                              library.resolve("secret_password_free", loaded.free_secret) &&
                              library.resolve("secret_service_get_sync", loaded.get_service) &&
                              library.resolve("g_error_free", loaded.free_error) &&
                              library.resolve("g_object_unref", loaded.unref);
        return complete ? &loaded : nullptr;
    }();
    return api;
}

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
            secret_api()->free_error(error);
        }
    }
};

class SecretServiceStore final : public CredentialStore {
  public:
    // Holds the service (and the session it opened) for the store's life:
    // libsecret's lookups reuse the default service while a reference to it
    // lives, instead of connecting and negotiating a session again.
    SecretServiceStore(const SecretApi& api, SecretService* service)
        : api_(api), service_(service) {}
    ~SecretServiceStore() override { api_.unref(service_); }
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    std::optional<std::string> get(const std::string& service,
                                   const std::string& account) override {
        ErrorGuard guard;
        gchar* secret = api_.lookup(schema(), nullptr, &guard.error, "service", service.c_str(),
                                    "account", account.c_str(), nullptr);
        if (guard.error != nullptr) {
            throw std::runtime_error(std::string("credential store: ") + guard.error->message);
        }
        if (secret == nullptr) {
            return std::nullopt;
        }
        std::string value(secret);
        api_.free_secret(secret);
        return value;
    }

    bool set(const std::string& service, const std::string& account,
             const std::string& secret) override {
        ErrorGuard guard;
        const std::string label = service + " (" + account + ")";
        const gboolean stored = api_.store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &guard.error, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
        return stored != FALSE && guard.error == nullptr;
    }

  private:
    const SecretApi& api_;
    SecretService* service_;
};

} // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    // Without a session bus libsecret would try to autolaunch one; a helper
    // started from a service or over SSH must not hang or spawn daemons.
    if (!env("DBUS_SESSION_BUS_ADDRESS")) {
        return nullptr;
    }
    const SecretApi* api = secret_api();
    if (api == nullptr) {
        return nullptr;
    }
    ErrorGuard guard;
    SecretService* service = api->get_service(SECRET_SERVICE_OPEN_SESSION, nullptr, &guard.error);
    if (service == nullptr || guard.error != nullptr) {
        if (service != nullptr) {
            api->unref(service);
        }
        return nullptr;
    }
    return std::make_shared<SecretServiceStore>(*api, service);
}

} // namespace kestrune::platform
