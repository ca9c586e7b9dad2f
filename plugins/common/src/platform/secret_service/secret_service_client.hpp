// A client of the freedesktop Secret Service (org.freedesktop.secrets) on the
// session bus: one session for the client's life, with secrets encrypted on
// the bus whenever the service supports it.
#pragma once

#include "platform/dbus/dbus_connection.hpp"
#include "platform/secret_service/transport_crypto.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::platform::secret_service {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Item {
    std::string alias; // the collection, by alias ("default")
    std::string label;
    Attributes attributes;
    std::string content_type; // of the secret, e.g. "text/plain"
};

class Client {
  public:
    // Connects and opens a session; null when there is no session bus or no
    // Secret Service answers on it. With `first_lookup`, the search for those
    // attributes goes out together with the session request (the service
    // answers in order), and the first lookup() of them uses its answer,
    // which saves one round trip to the service.
    static std::unique_ptr<Client> open(const Attributes* first_lookup = nullptr);

    Client(std::unique_ptr<dbus::Connection> bus, std::string service_name, std::string session,
           std::optional<AesKey> key);

    // False when the service only offered to send secrets in the clear.
    bool encrypted() const { return key_.has_value(); }

    // The secret of the first item that has all `attributes`; nothing when
    // there is none, or it stays locked because the user dismissed the
    // unlock prompt. Throws for failures of the service.
    std::optional<std::string> lookup(const Attributes& attributes);

    // Stores `secret` as `item`, replacing an item with the same attributes;
    // the collection is created when the alias names none. False when the
    // user dismissed a prompt on the way. Throws for failures of the service.
    bool store(const Item& item, const std::string& secret);

  private:
    dbus::Message call(const dbus::Message& request);
    // Runs the prompt at `path` and gives its Completed signal, or nothing
    // when the user dismissed it. Throws when it does not complete in time.
    std::optional<dbus::Message> prompt(const std::string& path);
    // Unlocks `object`; false when the user dismissed the prompt.
    bool unlock(const std::string& object);
    std::string default_collection(const std::string& alias);
    // The object that a CreateCollection or CreateItem reply names, made at
    // once or through its prompt; nothing when the user dismissed the prompt.
    std::optional<std::string> created(const dbus::Message& reply);
    std::optional<std::string> read_secret(const std::string& item);

    std::unique_ptr<dbus::Connection> bus_;
    std::string service_name_; // the service's unique bus name, for its signals
    std::string session_;
    std::optional<AesKey> key_;
    // The answer to the search sent with the session request, until used.
    struct Search {
        Attributes attributes;
        dbus::Message reply;
    };
    std::optional<Search> answered_;
};

} // namespace kestrune::platform::secret_service
