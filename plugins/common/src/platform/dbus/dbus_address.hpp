// D-Bus server addresses ("unix:path=/run/user/1000/bus;unix:abstract=x"):
// the Unix socket a client connects to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform::dbus {

struct SocketAddress {
    std::string name;      // the file's path, or the abstract name without its NUL
    bool abstract = false; // in Linux's abstract namespace, not the file system

    bool operator==(const SocketAddress&) const = default;
};

// The first entry of the `;`-separated list `address` that names a Unix
// socket to connect to (with `path=` or `abstract=`, %xx escapes decoded,
// other keys ignored); nothing when no entry does (tcp:, a listening-only
// unix:dir=, a bad escape, a name too long for a socket address).
std::optional<SocketAddress> socket_address(std::string_view address);

} // namespace kestrune::platform::dbus
