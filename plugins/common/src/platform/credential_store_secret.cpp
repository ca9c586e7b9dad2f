// Secret Service backend of the credential store, for Linux desktops: a direct
// client of the service over the session bus's socket, opened only when a
// token is read or written. Items keep the form libsecret gave them (its schema
// attribute, "service", "account", the label), so tokens stored by earlier
// versions are found and other libsecret programs find ours.
#include "kestrune/platform/credential_store.hpp"
#include "platform/secret_service/secret_service_client.hpp"

#include <mutex>
#include <stdexcept>

namespace kestrune::platform {
namespace {

using secret_service::Attributes;

// libsecret's name for the schema an item was stored with.
constexpr const char* schema_attribute = "xdg:schema";
constexpr const char* schema_name = "org.kestrune.DeviceToken";

Attributes attributes_of(const std::string& service, const std::string& account) {
    return {{schema_attribute, schema_name}, {"service", service}, {"account", account}};
}

class SecretServiceStore final : public CredentialStore {
  public:
    explicit SecretServiceStore(std::unique_ptr<secret_service::Client> client)
        : client_(std::move(client)) {}

    std::optional<std::string> get(const std::string& service,
                                   const std::string& account) override {
        const std::lock_guard lock(mutex_);
        try {
            return client_->lookup(attributes_of(service, account));
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string("credential store: ") + error.what());
        }
    }

    bool set(const std::string& service, const std::string& account,
             const std::string& secret) override {
        const std::lock_guard lock(mutex_);
        secret_service::Item item;
        item.alias = "default";
        item.label = service + " (" + account + ")";
        item.attributes = attributes_of(service, account);
        item.content_type = "text/plain";
        try {
            return client_->store(item, secret);
        } catch (const std::exception&) {
            return false;
        }
    }

  private:
    std::mutex mutex_; // one call at a time on the connection
    std::unique_ptr<secret_service::Client> client_;
};

} // namespace

std::shared_ptr<CredentialStore> system_credential_store(const SecretName* first_get) {
    const Attributes first =
        first_get != nullptr ? attributes_of(first_get->service, first_get->account) : Attributes{};
    auto client = secret_service::Client::open(first_get != nullptr ? &first : nullptr);
    if (!client) {
        return nullptr;
    }
    return std::make_shared<SecretServiceStore>(std::move(client));
}

bool prepare_credential_store() noexcept {
    if (!dbus::Connection::session_address()) {
        return false;
    }
    secret_service::prepare_key_exchange();
    return true;
}

} // namespace kestrune::platform
