/*
 * Implements the loopback port lock and its quit exchange on Winsock. Besides the socket, an
 * acquired instance owns one WSAStartup reference, which the destructor gives back after closing
 * the socket. The constructor's failure paths undo what they had opened, so acquired_ stands for
 * both resources together. ask_to_quit takes and releases a reference of its own, so it works in a
 * process that holds no instance. wait_for_quit_request blocks its thread in accept and returns
 * true only after a matching request was read and the answer attempted.
 */
#include "kestrune/platform/win32.hpp"
#include "single_instance.hpp"

#include <cstring>
#include <string>
#include <winsock2.h>

namespace kestrune::app {

SingleInstance::SingleInstance(std::uint16_t port) {
    WSADATA data{};
    // Winsock counts these calls per process, so a failed one must not be matched by WSACleanup,
    // while a successful one needs exactly one.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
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
    // The order matters: the exclusive option only takes effect when set before bind, and listen
    // needs a bound socket. The first failing call skips the rest, and the shared branch releases
    // the socket and the Winsock reference.
    if (::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
        ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(handle, 1) != 0) {
        ::closesocket(handle);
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

namespace {

void set_read_timeout(SOCKET handle) {
    // Winsock takes this timeout as a DWORD of milliseconds, not as a timeval, so the constant is
    // passed without conversion.
    const DWORD limit = QUIT_READ_TIMEOUT_MS;
    (void)::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                       sizeof limit);
}

// Reads one line of at most the request's length; a peer that says more,
// less or nothing in time is not asking to quit.
bool reads_quit_request(SOCKET handle) {
    const std::string wanted = QUIT_REQUEST;
    std::string got;
    char chunk[32];
    while (got.size() < wanted.size()) {
        // Bounding the read by what is missing keeps got from growing past wanted. With 40 bytes
        // wanted and 32 received, left is 8 and the next recv asks for 8.
        const std::size_t left = wanted.size() - got.size();
        const int read =
            ::recv(handle, chunk, static_cast<int>(left < sizeof chunk ? left : sizeof chunk), 0);
        // An orderly close gives 0, and a timeout or reset gives SOCKET_ERROR, which is negative;
        // both count as no request.
        if (read <= 0) {
            return false;
        }
        got.append(chunk, static_cast<std::size_t>(read));
    }
    return got == wanted;
}

void send_all(SOCKET handle, const char* text) {
    int sent = 0;
    const int size = static_cast<int>(std::strlen(text));
    // send may accept only part of the text, so the rest is offered again from the offset reached.
    // An error ends the attempt silently, since the callers do not depend on delivery.
    while (sent < size) {
        const int done = ::send(handle, text + sent, size - sent, 0);
        if (done <= 0) {
            return;
        }
        sent += done;
    }
}

} // namespace

bool SingleInstance::wait_for_quit_request() const {
    if (!acquired_) {
        return false;
    }
    const SOCKET listener = static_cast<SOCKET>(socket_);
    for (;;) {
        const SOCKET handle = ::accept(listener, nullptr, nullptr);
        if (handle == INVALID_SOCKET) {
            // The client reset its connection before it was accepted; the listener itself still
            // works, so waiting continues.
            if (WSAGetLastError() == WSAECONNRESET) {
                continue;
            }
            return false;
        }
        set_read_timeout(handle);
        const bool quit = reads_quit_request(handle);
        if (quit) {
            send_all(handle, QUIT_ANSWER);
        }
        ::closesocket(handle);
        if (quit) {
            return true;
        }
    }
}

bool SingleInstance::ask_to_quit(std::uint16_t port) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    bool agreed = false;
    const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // A failed socket call skips the exchange but not the WSACleanup below, which has to balance
    // the successful startup.
    if (handle != INVALID_SOCKET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            set_read_timeout(handle);
            send_all(handle, QUIT_REQUEST);
            char answer[8] = {};
            // One byte of the buffer stays unused, which limits a recognisable answer to 7
            // characters.
            const int read = ::recv(handle, answer, static_cast<int>(sizeof answer) - 1, 0);
            agreed = read > 0 && std::string(answer, static_cast<std::size_t>(read)) == QUIT_ANSWER;
        }
        ::closesocket(handle);
    }
    WSACleanup();
    return agreed;
}

} // namespace kestrune::app
