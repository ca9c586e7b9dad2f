/*
 * Uses a listening TCP socket on the loopback address both as a per-port lock and as the channel
 * for a quit request. The constructor sets acquired_ only once bind and listen have both
 * succeeded, and the destructor and wait_for_quit_request test it before they use socket_. A
 * holder sits in wait_for_quit_request, taking one connection at a time until a peer sends exactly
 * QUIT_REQUEST, and answers with QUIT_ANSWER. ask_to_quit is the other end of that exchange: it
 * uses no member state and reports true only when that answer comes back.
 */
#include "single_instance.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrune::app {

SingleInstance::SingleInstance(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind is the actual test: it fails while another process listens on this port. The kernel
    // drops the socket when its process ends, even after a crash, so no stale lock has to be
    // cleared.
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

namespace {

// A peer gone before the answer must not end the tray with SIGPIPE.
#if defined(MSG_NOSIGNAL)
constexpr int no_sigpipe = MSG_NOSIGNAL;
#else
constexpr int no_sigpipe = 0;
#endif

void set_read_timeout(int fd) {
    timeval limit{};
    limit.tv_sec = QUIT_READ_TIMEOUT_MS / 1000;
    // tv_usec has to stay below one million, so whole seconds are split off first: 1500 ms would
    // become 1 s and 500000 µs.
    limit.tv_usec = (QUIT_READ_TIMEOUT_MS % 1000) * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Reads one line of at most the request's length; a peer that says more,
// less or nothing in time is not asking to quit.
bool reads_quit_request(int fd) {
    const std::string wanted = QUIT_REQUEST;
    std::string got;
    char chunk[32];
    // TCP may deliver the request in pieces, so they are gathered until the full length is there.
    // Each recv asks for no more than is still missing: for a 40-byte request the first asks for
    // 32 bytes and, once those are in, the next for 8.
    while (got.size() < wanted.size()) {
        const ssize_t read =
            ::recv(fd, chunk, std::min(sizeof chunk, wanted.size() - got.size()), 0);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed early; a negative result here includes the read timeout
        // running out.
        if (read <= 0) {
            return false;
        }
        got.append(chunk, static_cast<std::size_t>(read));
    }
    return got == wanted;
}

void send_all(int fd, const char* text) {
    std::size_t sent = 0;
    const std::size_t size = std::strlen(text);
    while (sent < size) {
        const ssize_t done = ::send(fd, text + sent, size - sent, no_sigpipe);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(done);
    }
}

} // namespace

bool SingleInstance::wait_for_quit_request() const {
    if (!acquired_) {
        return false;
    }
    const int listener = static_cast<int>(socket_);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            // A signal or a client that gave up before being accepted concerns one attempt only,
            // so the loop goes on; other errors end the wait with false.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return false;
        }
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        set_read_timeout(fd);
        // The timeout covers each recv, so a silent peer delays the next connection by one
        // timeout. The answer goes out before the return, while the caller has not yet begun to
        // quit.
        const bool quit = reads_quit_request(fd);
        if (quit) {
            send_all(fd, QUIT_ANSWER);
        }
        ::close(fd);
        if (quit) {
            return true;
        }
    }
}

bool SingleInstance::ask_to_quit(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool agreed = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        set_read_timeout(fd);
        send_all(fd, QUIT_REQUEST);
        // At most 7 bytes are read, so QUIT_ANSWER has to fit in 7 characters for the comparison
        // to succeed.
        char answer[8] = {};
        const ssize_t read = ::recv(fd, answer, sizeof answer - 1, 0);
        agreed = read > 0 && std::string(answer, static_cast<std::size_t>(read)) == QUIT_ANSWER;
    }
    ::close(fd);
    return agreed;
}

} // namespace kestrune::app
