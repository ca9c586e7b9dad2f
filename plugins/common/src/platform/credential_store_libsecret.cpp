// Linux desktops: the freedesktop Secret Service through libsecret, which
// keeps the secret encrypted on the bus whenever the service can. The schema
// and attributes are the ones tokens have always been stored with, so tokens
// stored by earlier versions stay readable, and secret-tool finds ours.
#include "kestrune/platform/credential_store.hpp"
#include "platform/libsecret_call.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using libsecret::Api;

// Connecting and opening a session take milliseconds, and starting the
// keyring through bus activation well under a second: a Secret Service that
// says nothing for this long is hung, and the run goes on without it.
constexpr auto open_limit = std::chrono::milliseconds(5s);

// A lookup or a store may wait for the user to unlock the keyring: long
// enough to notice the dialog and type a password, short enough that a
// dialog on another screen (or a prompter that never shows one) does not hold
// the run, and the dock waiting for it, for more than a minute. Past it the
// prompt is dismissed.
constexpr auto prompt_limit = std::chrono::milliseconds(60s);

// A device token is at most 4 KiB; anything much larger is not ours.
constexpr std::size_t max_secret_bytes = 64 * 1024;

const SecretSchema& device_token_schema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.kestrune.DeviceToken";
        made.flags = SECRET_SCHEMA_NONE; // looked up with its "xdg:schema" attribute
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return schema;
}

// Only a bus named in the environment: GIO would otherwise start one through
// X11 autolaunch, which a headless helper must never do.
bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address != nullptr && *address != '\0' &&
           std::string_view(address).find("autolaunch:") == std::string_view::npos;
}

void free_error(const Api& api, GError* error) {
    if (error != nullptr) {
        api.error_free(error);
    }
}

// Why a call failed, its error freed.
std::string message_of(const Api& api, GError* error, bool timed_out) {
    std::string message = timed_out          ? "the Secret Service did not answer in time"
                          : error != nullptr ? error->message
                                             : "the Secret Service failed";
    free_error(api, error);
    return message;
}

// What the process keeps open: the session bus (shared with libsecret, which
// asks GIO for the same one) and the service with its session. libsecret's
// state is the process's, so every call goes through here one at a time.
// The bus has a lock of its own, so that connecting it early never waits
// for a service being opened.
struct Connection {
    std::mutex mutex; // taken before bus_mutex
    std::mutex bus_mutex;
    GDBusConnection* bus = nullptr;
    SecretService* service = nullptr;
};

Connection& connection() {
    static Connection open;
    return open;
}

bool connect_bus(const Api& api, Connection& open) {
    const std::lock_guard lock(open.bus_mutex);
    if (open.bus != nullptr) {
        return true;
    }
    const libsecret::Finished done = libsecret::run_bounded(
        api, open_limit, [&api](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
            api.bus_get(G_BUS_TYPE_SESSION, cancel, ready, data);
        });
    GError* error = nullptr;
    open.bus = api.bus_get_finish(done.result(), &error);
    if (open.bus == nullptr) {
        free_error(api, error); // no bus: the token stays in the file
        return false;
    }
    // GIO ends the process when its shared bus goes away; a lost keyring
    // must only lose the keyring.
    api.connection_set_exit_on_close(open.bus, FALSE);
    return true;
}

// With the connection's mutex held.
bool open_service(const Api& api, Connection& open) {
    if (open.service != nullptr) {
        return true;
    }
    if (!connect_bus(api, open)) {
        return false;
    }
    const libsecret::Finished done = libsecret::run_bounded(
        api, open_limit, [&api](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
            api.service_get(SECRET_SERVICE_OPEN_SESSION, cancel, ready, data);
        });
    GError* error = nullptr;
    open.service = api.service_get_finish(done.result(), &error);
    if (open.service == nullptr) {
        free_error(api, error); // no Secret Service answers: the token stays in the file
        return false;
    }
    return true;
}

// The attributes of one secret, in the schema's form.
class Attributes {
  public:
    Attributes(const Api& api, const std::string& service, const std::string& account)
        : api_(api), table_(api.attributes_build(&device_token_schema(), "service", service.c_str(),
                                                 "account", account.c_str(), nullptr)) {
        if (table_ == nullptr) {
            throw std::runtime_error("credential store: the secret's name is not valid text");
        }
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { api_.hash_table_unref(table_); }
    GHashTable* table() const { return table_; }

  private:
    const Api& api_;
    GHashTable* table_;
};

class LibsecretStore final : public CredentialStore {
  public:
    LibsecretStore(const Api& api, SecretService* service) : api_(api), service_(service) {}

    std::optional<std::string> get(const std::string& service,
                                   const std::string& account) override {
        const std::lock_guard lock(connection().mutex);
        const Attributes attributes(api_, service, account);
        const libsecret::Finished done = libsecret::run_bounded(
            api_, prompt_limit,
            [this, &attributes](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
                api_.service_lookup(service_, &device_token_schema(), attributes.table(), cancel,
                                    ready, data);
            });
        GError* error = nullptr;
        SecretValue* value = api_.service_lookup_finish(service_, done.result(), &error);
        if (error != nullptr || done.timed_out()) {
            if (value != nullptr) {
                api_.value_unref(value);
            }
            throw std::runtime_error("credential store: " +
                                     message_of(api_, error, done.timed_out()));
        }
        // None stored, or the user dismissed the unlock prompt.
        if (value == nullptr) {
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = api_.value_get(value, &length);
        std::optional<std::string> secret;
        if (bytes != nullptr && length <= max_secret_bytes) {
            secret.emplace(bytes, length);
        }
        api_.value_unref(value);
        if (!secret) {
            throw std::runtime_error("credential store: a secret too large to be a device token");
        }
        return secret;
    }

    bool set(const std::string& service, const std::string& account,
             const std::string& secret) override {
        const std::lock_guard lock(connection().mutex);
        try {
            const Attributes attributes(api_, service, account);
            const std::string label = service + " (" + account + ")";
            SecretValue* value =
                api_.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
            const libsecret::Finished done = libsecret::run_bounded(
                api_, prompt_limit,
                [&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
                    // Into the "default" collection, replacing an item with the
                    // same attributes; libsecret makes the collection if there
                    // is none.
                    api_.service_store(service_, &device_token_schema(), attributes.table(),
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancel,
                                       ready, data);
                });
            api_.value_unref(value);
            GError* error = nullptr;
            const bool stored = api_.service_store_finish(service_, done.result(), &error) != FALSE;
            free_error(api_, error);
            return stored && !done.timed_out();
        } catch (const std::exception&) {
            return false;
        }
    }

  private:
    const Api& api_;
    SecretService* service_; // held open until the process ends
};

} // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    if (!session_bus_named()) {
        return nullptr;
    }
    const Api* api = libsecret::api();
    if (api == nullptr) {
        return nullptr;
    }
    Connection& open = connection();
    const std::lock_guard lock(open.mutex);
    if (!open_service(*api, open)) {
        return nullptr;
    }
    return std::make_shared<LibsecretStore>(*api, open.service);
}

bool prepare_credential_store() noexcept {
    try {
        if (!session_bus_named()) {
            return false;
        }
        const Api* api = libsecret::api();
        if (api == nullptr) {
            return false;
        }
        // The bus, but not yet the service: connecting starts GLib's and
        // GDBus's threads, which must not wait for a library being loaded
        // beside them.
        return connect_bus(*api, connection());
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kestrune::platform
