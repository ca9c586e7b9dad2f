/*
 * Turns a D-Bus address list into the one Unix socket to connect to. socket_address walks the
 * entries in order and hands the keys of each unix: entry to unix_entry, which decodes values
 * through unescaped. A malformed entry yields nothing and the walk moves on to the next, so one
 * bad entry does not spoil the list.
 */
#include "platform/dbus/dbus_address.hpp"

#include <sys/socket.h>
#include <sys/un.h>

namespace kestrune::platform::dbus {
namespace {

// What fits in a socket address: a path with its NUL, or an abstract name
// after its leading NUL.
constexpr std::size_t max_socket_name = sizeof(sockaddr_un::sun_path) - 1;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A value with its %xx escapes decoded; nothing for a broken escape.
std::optional<std::string> unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Both digits must be present, so a value ending in "%2" is refused.
        if (i + 2 >= value.size()) {
            return std::nullopt;
        }
        const int high = hex_digit(value[i + 1]);
        const int low = hex_digit(value[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "%2f" gives 2 * 16 + 15 = 47, a slash. The loop's own increment steps over the third
        // character.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<SocketAddress> unix_entry(std::string_view keys) {
    std::optional<SocketAddress> found;
    while (!keys.empty()) {
        const std::size_t comma = keys.find(',');
        // Splitting happens before decoding, so an escaped comma (%2c) stays part of its value.
        const std::string_view pair = keys.substr(0, comma);
        keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return std::nullopt;
        }
        const std::string_view key = pair.substr(0, equals);
        // Values of ignored keys are decoded too, so a broken escape in any of them rejects the
        // whole entry.
        const auto value = unescaped(pair.substr(equals + 1));
        if (!value) {
            return std::nullopt;
        }
        if (key == "path" || key == "abstract") {
            // One socket per entry: a second name makes it ambiguous.
            if (found || value->empty() || value->size() > max_socket_name ||
                value->find('\0') != std::string::npos) {
                return std::nullopt;
            }
            found = SocketAddress{*value, key == "abstract"};
        }
    }
    // Still empty when the entry had neither path nor abstract, as with unix:dir=.
    return found;
}

} // namespace

std::optional<SocketAddress> socket_address(std::string_view address) {
    constexpr std::string_view unix_method = "unix:";
    while (!address.empty()) {
        const std::size_t semicolon = address.find(';');
        const std::string_view entry = address.substr(0, semicolon);
        address = semicolon == std::string_view::npos ? std::string_view()
                                                      : address.substr(semicolon + 1);
        // substr clamps to the entry's length, so entries shorter than the prefix simply compare
        // unequal.
        if (entry.substr(0, unix_method.size()) == unix_method) {
            if (auto found = unix_entry(entry.substr(unix_method.size()))) {
                return found;
            }
        }
    }
    return std::nullopt;
}

} // namespace kestrune::platform::dbus
