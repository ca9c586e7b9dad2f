/*
 * Takes the lock with a Winsock socket listening on the loopback port, and pairs the library's
 * start-up with one clean-up on every path.
 */
#include "platform/win32.hpp"
#include "single_instance.hpp"

#include <winsock2.h>

namespace kestrune::app {

SingleInstance::SingleInstance(std::uint16_t port) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        // Nothing was started, so no WSACleanup is due; acquired_ stays false.
        return;
    }
    const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) {
        WSACleanup();
        return;
    }
    // Without it Windows lets a second program bind the same port beside us.
    BOOL exclusive = TRUE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
        ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(handle, 1) != 0) {
        ::closesocket(handle);
        // The socket goes first, then Winsock. With acquired_ still false, the destructor does not
        // release either a second time.
        WSACleanup();
        return;
    }
    socket_ = static_cast<std::uintptr_t>(handle);
    acquired_ = true;
}

SingleInstance::~SingleInstance() {
    if (acquired_) {
        ::closesocket(static_cast<SOCKET>(socket_));
        WSACleanup();
    }
}

} // namespace kestrune::app
