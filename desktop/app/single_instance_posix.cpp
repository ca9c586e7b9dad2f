/*
 * Takes the lock by listening on the loopback port and gives it up by closing the socket.
 */
#include "single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::app {

SingleInstance::SingleInstance(std::uint16_t port) {
    // Close-on-exec keeps a program started from here from inheriting the socket and holding the
    // port after this process ends.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return;
    }
    socket_ = static_cast<std::uintptr_t>(fd);
    acquired_ = true;
}

SingleInstance::~SingleInstance() {
    if (acquired_) {
        ::close(static_cast<int>(socket_));
    }
}

} // namespace kestrune::app
