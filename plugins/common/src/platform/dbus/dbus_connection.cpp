#include "platform/dbus/dbus_connection.hpp"

#include "kestrune/platform/folders.hpp"

#include <algorithm>
#include <string_view>

namespace kestrune::platform::dbus {
namespace {

// Nothing this program asks the bus for comes near this; a bigger message is
// refused by libdbus before it is read into memory.
constexpr long max_message_bytes = 1024 * 1024;

struct ErrorGuard {
    const Library& api;
    DBusError error{};
    explicit ErrorGuard(const Library& library) : api(library) { api.error_init(&error); }
    ~ErrorGuard() { api.error_free(&error); }
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;
    bool set() { return api.error_is_set(&error) != FALSE; }
};

int millis(std::chrono::milliseconds timeout) {
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 3600000));
}

} // namespace

std::optional<std::string> Connection::session_address() {
    auto address = env("DBUS_SESSION_BUS_ADDRESS");
    if (!address || address->find("autolaunch:") != std::string::npos) {
        return std::nullopt;
    }
    return address;
}

std::unique_ptr<Connection> Connection::session() {
    const auto address = session_address();
    if (!address) {
        return nullptr;
    }
    const Library* api = library();
    if (api == nullptr) {
        return nullptr;
    }
    ErrorGuard error(*api);
    DBusConnection* raw = api->open_private(address->c_str(), &error.error);
    if (raw == nullptr) {
        return nullptr;
    }
    // libdbus ends the whole process when a bus connection drops, unless told not to.
    api->set_exit_on_disconnect(raw, FALSE);
    api->set_max_message_size(raw, max_message_bytes);
    auto connection = std::make_unique<Connection>(*api, raw);
    // The bus's greeting is queued without waiting for its reply (which
    // dbus_bus_register would do, for up to libdbus's 25 s default): the bus
    // handles messages in order, so the first call goes out right behind it
    // and one round trip is saved. The reply is dropped with other messages.
    try {
        const Message hello =
            method_call(*api, DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
        if (api->send(raw, hello.get(), nullptr) == FALSE) {
            return nullptr;
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    return connection;
}

Connection::~Connection() {
    api_.close(raw_);
    api_.connection_unref(raw_);
}

Message Connection::call(const Message& request, std::chrono::milliseconds timeout) {
    ErrorGuard error(api_);
    DBusMessage* reply =
        api_.send_with_reply_and_block(raw_, request.get(), millis(timeout), &error.error);
    if (reply == nullptr) {
        if (error.set()) {
            throw CallError(error.error.name != nullptr ? error.error.name : DBUS_ERROR_FAILED,
                            error.error.message != nullptr ? error.error.message : "");
        }
        throw CallError(DBUS_ERROR_FAILED, "no reply");
    }
    return Message(api_, reply);
}

Message Connection::await_signal(const char* interface, const char* member, const std::string& path,
                                 const std::string& sender,
                                 std::chrono::steady_clock::time_point deadline) {
    using std::chrono::steady_clock;
    for (;;) {
        while (DBusMessage* raw = api_.pop_message(raw_)) {
            Message message(api_, raw);
            const char* from = api_.get_sender(raw);
            const char* object = api_.get_path(raw);
            if (api_.is_signal(raw, interface, member) != FALSE && from != nullptr &&
                sender == from && object != nullptr && path == object) {
                return message;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        if (api_.read_write(raw_, millis(left)) == FALSE) {
            return {};
        }
    }
}

} // namespace kestrune::platform::dbus
