// The handshake before any message: SASL EXTERNAL, where the bus learns who
// we are from the socket itself and we only name our user id.
#pragma once

#include "platform/dbus/dbus_socket.hpp"

#include <string_view>

namespace kestrune::platform::dbus {

// Ends the handshake; the caller sends it right before its first message.
inline constexpr std::string_view auth_begin = "BEGIN\r\n";

// Asks the bus to accept this process's user; true when it answered OK with
// its id. Anything else, a line too long or no answer by `deadline` is false.
bool authenticate(Socket& socket, Deadline deadline);

} // namespace kestrune::platform::dbus
