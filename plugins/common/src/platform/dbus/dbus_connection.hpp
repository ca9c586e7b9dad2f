// A private connection to the session bus, with a time limit on every wait.
#pragma once

#include "platform/dbus/dbus_message.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrune::platform::dbus {

// An error reply, a time-out or a lost bus; name() is the D-Bus error name.
class CallError : public std::runtime_error {
  public:
    CallError(std::string name, const std::string& message)
        : std::runtime_error(name + ": " + message), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class Connection {
  public:
    // The bus that DBUS_SESSION_BUS_ADDRESS names, or null when the variable is
    // unset or asks for an autolaunched bus (a helper started from a service or
    // over SSH must not spawn daemons), libdbus-1 is missing, or the address
    // cannot be connected to. The bus's greeting goes out with the first call,
    // so a bus that refuses the connection fails that call.
    static std::unique_ptr<Connection> session();

    // The address `session` would connect to, when there is one.
    static std::optional<std::string> session_address();

    Connection(const Library& api, DBusConnection* raw) : api_(api), raw_(raw) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    const Library& api() const { return api_; }

    // Sends `request` and gives its reply, waiting at most `timeout`.
    // Throws CallError for an error reply, no reply in time or a lost bus.
    Message call(const Message& request, std::chrono::milliseconds timeout);

    // The next signal `interface`.`member` from object `path` sent by the
    // bus name `sender`; an empty message when `deadline` passes first or the
    // bus goes away. Other messages that arrive meanwhile are dropped.
    Message await_signal(const char* interface, const char* member, const std::string& path,
                         const std::string& sender, std::chrono::steady_clock::time_point deadline);

  private:
    const Library& api_;
    DBusConnection* raw_;
};

} // namespace kestrune::platform::dbus
