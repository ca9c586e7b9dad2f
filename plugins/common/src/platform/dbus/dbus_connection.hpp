// A private connection to the session bus over its Unix socket, with a time
// limit on every wait.
#pragma once

#include "platform/dbus/dbus_message.hpp"
#include "platform/dbus/dbus_socket.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform::dbus {

// The bus itself, as a peer.
inline constexpr const char* bus_name = "org.freedesktop.DBus";
inline constexpr const char* bus_path = "/org/freedesktop/DBus";
inline constexpr const char* bus_interface = "org.freedesktop.DBus";

// Error names this program gives or tells apart.
inline constexpr const char* error_no_reply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr const char* error_disconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr const char* error_not_supported = "org.freedesktop.DBus.Error.NotSupported";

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
    // over SSH must not spawn daemons), names no Unix socket, or the bus cannot
    // be connected to and authenticated with within `limit`. The bus's greeting
    // goes out with the first call, so a bus that refuses it fails that call.
    static std::unique_ptr<Connection> session(std::chrono::milliseconds limit);

    // The address `session` would connect to, when there is one.
    static std::optional<std::string> session_address();

    explicit Connection(Socket socket) : socket_(std::move(socket)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `request` and gives its reply, waiting at most `timeout`.
    // Throws CallError for an error reply, no reply in time or a lost bus.
    // Signals that arrive meanwhile are kept for await_signal.
    Message call(const Message& request, std::chrono::milliseconds timeout);

    // The same in two steps, so that several calls can be on their way at
    // once: `send_call` sends and gives the call's number, `reply_to` waits
    // for that call's reply (replies to other calls sent meanwhile are kept
    // for their own `reply_to`).
    std::uint32_t send_call(const Message& request, std::chrono::milliseconds timeout);
    Message reply_to(std::uint32_t call, std::chrono::milliseconds timeout);

    // The next signal `interface`.`member` from object `path` sent by the
    // bus name `sender`; an empty message when `deadline` passes first or the
    // bus goes away. Other messages that arrive meanwhile are dropped.
    Message await_signal(const char* interface, const char* member, const std::string& path,
                         const std::string& sender, std::chrono::steady_clock::time_point deadline);

  private:
    std::uint32_t next_serial();
    // Sends `message` (as `serial`), preceded by `prefix`.
    void send(const Message& message, std::uint32_t serial, Deadline deadline,
              std::string_view prefix = {});
    // The next whole message; nothing when `deadline` passes first. Throws
    // CallError when the bus has gone or sent what is not a message, after
    // which every call fails at once.
    std::optional<Message> receive(Deadline deadline);
    // Marks the connection broken and throws why.
    [[noreturn]] void fail(const std::string& name, const std::string& why);
    // Keeps a signal for await_signal, the oldest dropped past a bound.
    void set_aside(Message message);

    Socket socket_;
    std::vector<std::uint8_t> incoming_;
    std::uint32_t serial_ = 0;
    std::uint32_t hello_serial_ = 0;
    std::deque<Message> signals_;        // arrived during calls, for await_signal
    std::vector<std::uint32_t> awaited_; // calls sent whose replies are not taken yet
    std::deque<Message> replies_;        // replies that came while another was awaited
    std::optional<CallError> broken_;    // why every call now fails at once
};

} // namespace kestrune::platform::dbus
