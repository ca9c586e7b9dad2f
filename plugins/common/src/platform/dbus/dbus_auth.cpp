#include "platform/dbus/dbus_auth.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrune::platform::dbus {
namespace {

// The bus's answer is "OK " and its 32-digit id; anything much longer is not one.
constexpr std::size_t max_line = 512;
constexpr std::size_t guid_digits = 32;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool accepted(std::string_view line) {
    constexpr std::string_view ok = "OK ";
    if (line.substr(0, ok.size()) != ok) {
        return false;
    }
    const std::string_view guid = line.substr(ok.size());
    return guid.size() == guid_digits && std::all_of(guid.begin(), guid.end(), is_hex);
}

} // namespace

bool authenticate(Socket& socket, Deadline deadline) {
    // The user id, as decimal text, in hex: "1000" is "31303030".
    constexpr char digits[] = "0123456789abcdef";
    std::string identity;
    for (const char c : std::to_string(::getuid())) {
        identity += digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
        identity += digits[static_cast<unsigned char>(c) & 0xF];
    }
    // A NUL byte first, which lets a bus read our credentials off the socket.
    const std::string request = std::string(1, '\0') + "AUTH EXTERNAL " + identity + "\r\n";
    if (socket.send({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                    deadline) != Io::done) {
        return false;
    }
    std::vector<std::uint8_t> reply;
    for (;;) {
        const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
        const std::size_t end = text.find("\r\n");
        if (end != std::string_view::npos) {
            // The bus says nothing more until it has our BEGIN.
            return end + 2 == text.size() && accepted(text.substr(0, end));
        }
        if (reply.size() > max_line || socket.receive(reply, deadline) != Io::done) {
            return false;
        }
    }
}

} // namespace kestrune::platform::dbus
