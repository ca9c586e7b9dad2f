#include "platform/secret_service/secret_service_client.hpp"

#include <algorithm>
#include <stdexcept>

namespace kestrune::platform::secret_service {
namespace {

using dbus::Container;
using dbus::MalformedMessage;
using dbus::Message;
using dbus::Reader;
using dbus::Writer;

constexpr const char* service_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";
constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
constexpr const char* prompt_interface = "org.freedesktop.Secret.Prompt";
constexpr const char* is_locked_error = "org.freedesktop.Secret.Error.IsLocked";
constexpr const char* no_object = "/";

// Each call: the service answers in milliseconds, and a first call that
// starts it through bus activation in well under a second; a service that
// says nothing for this long is hung, and the run goes on without it.
constexpr auto call_limit = std::chrono::seconds(5);

// A prompt waits for a person: long enough to notice the dialog and type a
// keyring password, short enough that a dialog hidden on another screen (or
// a prompter that never shows one) does not hold the run, and the dock that
// waits for it, for more than a minute. Past it the prompt is dismissed.
constexpr auto prompt_limit = std::chrono::seconds(60);

// A device token is at most 4 KiB; anything much larger is not ours.
constexpr std::size_t max_secret_bytes = 64 * 1024;
constexpr std::size_t max_parameter_bytes = 64;
constexpr std::size_t max_public_key_bytes = 128;

std::vector<std::string> paths_in(Reader list) {
    std::vector<std::string> out;
    while (!list.at_end()) {
        out.push_back(list.path());
    }
    return out;
}

bool contains(const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

void write_string_dict(Writer& writer, const Attributes& attributes) {
    writer.container(Container::array, "{ss}", [&attributes](Writer& array) {
        for (const auto& [name, value] : attributes) {
            array.container(Container::dict_entry, nullptr,
                            [&](Writer& entry) { entry.string(name).string(value); });
        }
    });
}

// One entry of a property dictionary (a{sv}).
void write_property(Writer& dict, const char* name, const char* signature,
                    const std::function<void(Writer&)>& value) {
    dict.container(Container::dict_entry, nullptr, [&](Writer& entry) {
        entry.string(name).container(Container::variant, signature, value);
    });
}

Message service_call(const std::string& path, const char* interface, const char* member) {
    return dbus::method_call(service_name, path, interface, member);
}

Message search_request(const Attributes& attributes) {
    Message request = service_call(service_path, service_interface, "SearchItems");
    Writer writer(request);
    write_string_dict(writer, attributes);
    return request;
}

} // namespace

Client::Client(std::unique_ptr<dbus::Connection> bus, std::string service_name, std::string session,
               std::optional<AesKey> key)
    : bus_(std::move(bus)), service_name_(std::move(service_name)), session_(std::move(session)),
      key_(key) {}

std::unique_ptr<Client> Client::open(const Attributes* first_lookup) {
    auto bus = dbus::Connection::session(call_limit);
    if (!bus) {
        return nullptr;
    }
    try {
        const std::unique_ptr<KeyExchange> exchange = take_key_exchange();
        Message request = service_call(service_path, service_interface, "OpenSession");
        Writer(request)
            .string(dh_aes_algorithm)
            .container(Container::variant, "ay",
                       [&](Writer& input) { input.bytes(exchange->public_key()); });
        const std::uint32_t session_call = bus->send_call(request, call_limit);
        std::optional<std::uint32_t> search_call;
        if (first_lookup != nullptr) {
            search_call = bus->send_call(search_request(*first_lookup), call_limit);
        }
        // The service takes a few milliseconds over its half of the exchange.
        fetch_session_algorithms();
        std::optional<AesKey> key;
        Message reply;
        try {
            reply = bus->reply_to(session_call, call_limit);
            reply.expect_signature("vo");
            Reader output = Reader(reply).enter(Container::variant);
            key = exchange->agree(output.bytes(max_public_key_bytes));
            if (!key) {
                throw MalformedMessage("the service's public key is not one of the group");
            }
        } catch (const dbus::CallError& error) {
            // A service without the algorithm; the secret then travels in the
            // clear inside the user's own session bus, as with libsecret.
            if (error.name() != dbus::error_not_supported) {
                throw;
            }
            Message plain = service_call(service_path, service_interface, "OpenSession");
            Writer(plain).string("plain").container(Container::variant, "s",
                                                    [](Writer& input) { input.string(""); });
            reply = bus->call(plain, call_limit);
            reply.expect_signature("vo");
        }
        Reader arguments(reply);
        arguments.skip();
        std::string session = arguments.path();
        std::string sender = reply.sender();
        std::optional<Search> answered;
        if (search_call) {
            try {
                answered = Search{*first_lookup, bus->reply_to(*search_call, call_limit)};
            } catch (const dbus::CallError&) {
                // The lookup asks again and meets the failure itself.
            }
        }
        auto client =
            std::make_unique<Client>(std::move(bus), std::move(sender), std::move(session), key);
        client->answered_ = std::move(answered);
        return client;
    } catch (const std::exception&) {
        return nullptr;
    }
}

Message Client::call(const Message& request) {
    return bus_->call(request, call_limit);
}

std::optional<Message> Client::prompt(const std::string& path) {
    // Subscribe before starting it: the signal may come before Prompt's reply.
    // Both names come from the service's replies, where the reader has checked
    // them to be an object path and a bus name, so they cannot break the rule.
    Message match =
        dbus::method_call(dbus::bus_name, dbus::bus_path, dbus::bus_interface, "AddMatch");
    Writer(match).string("type='signal',sender='" + service_name_ + "',interface='" +
                         prompt_interface + "',member='Completed',path='" + path + "'");
    call(match);
    Message start = service_call(path, prompt_interface, "Prompt");
    Writer(start).string(""); // no parent window
    call(start);

    Message completed = bus_->await_signal(prompt_interface, "Completed", path, service_name_,
                                           std::chrono::steady_clock::now() + prompt_limit);
    if (!completed) {
        try {
            call(service_call(path, prompt_interface, "Dismiss"));
        } catch (const std::exception&) {
            // The prompt may be gone already; the run goes on either way.
        }
        throw std::runtime_error("the Secret Service prompt was not answered in time");
    }
    completed.expect_signature("bv");
    if (Reader(completed).boolean()) {
        return std::nullopt;
    }
    return completed;
}

bool Client::unlock(const std::string& object) {
    Message request = service_call(service_path, service_interface, "Unlock");
    Writer(request).container(Container::array, "o", [&](Writer& list) { list.path(object); });
    const Message reply = call(request);
    reply.expect_signature("aoo");
    Reader arguments(reply);
    if (contains(paths_in(arguments.enter(Container::array)), object)) {
        return true;
    }
    const std::string pending = arguments.path();
    if (pending == no_object) {
        return false;
    }
    const auto completed = prompt(pending);
    if (!completed) {
        return false;
    }
    Reader result(*completed);
    result.skip();
    Reader unlocked = result.enter(Container::variant);
    return contains(paths_in(unlocked.enter(Container::array)), object);
}

std::optional<std::string> Client::lookup(const Attributes& attributes) {
    Message reply;
    if (answered_ && answered_->attributes == attributes) {
        reply = std::move(answered_->reply);
    } else {
        reply = call(search_request(attributes));
    }
    answered_.reset(); // an answer is used once: later lookups ask again
    reply.expect_signature("aoao");
    Reader arguments(reply);
    const auto unlocked = paths_in(arguments.enter(Container::array));
    const auto locked = paths_in(arguments.enter(Container::array));
    if (!unlocked.empty()) {
        return read_secret(unlocked.front());
    }
    if (!locked.empty() && unlock(locked.front())) {
        return read_secret(locked.front());
    }
    return std::nullopt;
}

std::optional<std::string> Client::read_secret(const std::string& item) {
    Message request = service_call(service_path, service_interface, "GetSecrets");
    Writer(request)
        .container(Container::array, "o", [&](Writer& list) { list.path(item); })
        .path(session_);
    const Message reply = call(request);
    reply.expect_signature("a{o(oayays)}");
    Reader secrets = Reader(reply).enter(Container::array);
    while (!secrets.at_end()) {
        Reader entry = secrets.enter(Container::dict_entry);
        if (entry.path() != item) {
            continue;
        }
        Reader secret = entry.enter(Container::structure);
        secret.skip(); // the session
        Sealed sealed;
        sealed.iv = secret.bytes(max_parameter_bytes);
        sealed.cipher = secret.bytes(max_secret_bytes);
        if (!key_) {
            return std::string(sealed.cipher.begin(), sealed.cipher.end());
        }
        auto plain = unseal(*key_, sealed);
        if (!plain) {
            throw MalformedMessage("a secret that does not decrypt with the session's key");
        }
        return plain;
    }
    // Not among the results: the item went away or was locked again meanwhile.
    return std::nullopt;
}

std::string Client::default_collection(const std::string& alias) {
    Message request = service_call(service_path, service_interface, "ReadAlias");
    Writer(request).string(alias);
    const Message reply = call(request);
    reply.expect_signature("o");
    const std::string existing = Reader(reply).path();
    if (existing != no_object) {
        return existing;
    }
    Message create = service_call(service_path, service_interface, "CreateCollection");
    Writer writer(create);
    writer.container(Container::array, "{sv}", [](Writer& properties) {
        write_property(properties, "org.freedesktop.Secret.Collection.Label", "s",
                       [](Writer& value) { value.string("Default keyring"); });
    });
    writer.string(alias);
    return created(call(create)).value_or("");
}

std::optional<std::string> Client::created(const Message& reply) {
    reply.expect_signature("oo");
    Reader arguments(reply);
    const std::string object = arguments.path();
    const std::string pending = arguments.path();
    if (object != no_object) {
        return object;
    }
    if (pending == no_object) {
        throw MalformedMessage("the service made nothing and asked for no prompt");
    }
    const auto completed = prompt(pending);
    if (!completed) {
        return std::nullopt;
    }
    Reader result(*completed);
    result.skip();
    return result.enter(Container::variant).path();
}

bool Client::store(const Item& item, const std::string& secret) {
    const std::string collection = default_collection(item.alias);
    if (collection.empty()) {
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Sealed sealed;
        if (key_) {
            sealed = seal(*key_, secret);
        } else {
            sealed.cipher.assign(secret.begin(), secret.end());
        }
        Message request = service_call(collection, collection_interface, "CreateItem");
        Writer writer(request);
        writer.container(Container::array, "{sv}", [&](Writer& properties) {
            write_property(properties, "org.freedesktop.Secret.Item.Label", "s",
                           [&](Writer& value) { value.string(item.label); });
            write_property(properties, "org.freedesktop.Secret.Item.Attributes", "a{ss}",
                           [&](Writer& value) { write_string_dict(value, item.attributes); });
        });
        writer.container(Container::structure, nullptr, [&](Writer& value) {
            value.path(session_).bytes(sealed.iv).bytes(sealed.cipher).string(item.content_type);
        });
        writer.boolean(true); // replace an item with the same attributes
        Message reply;
        try {
            reply = call(request);
        } catch (const dbus::CallError& error) {
            if (attempt == 0 && error.name() == is_locked_error) {
                if (!unlock(collection)) {
                    return false;
                }
                continue;
            }
            throw;
        }
        return created(reply).has_value();
    }
    return false;
}

} // namespace kestrune::platform::secret_service
