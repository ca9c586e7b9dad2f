/*
 * Connects to a Unix socket address and moves raw bytes over the connection, leaving message
 * boundaries to the caller. Sending and receiving try the system call first; only when it would
 * block do they go to `ready`, which polls against the deadline and hands back for another try.
 * The deadline is a point in time, so one value passed to several calls bounds them together. A
 * `Socket` owns its descriptor, with -1 standing for none.
 */
#include "platform/dbus/dbus_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace kestrune::platform::dbus {
namespace {

constexpr std::size_t receive_chunk = 16 * 1024;

// Waits until `fd` is ready for `events` (or has failed or hung up, which
// the next call then reports); false when `deadline` passes first.
bool ready(int fd, short events, Deadline deadline) {
    for (;;) {
        // Rounding up keeps the last fraction of a millisecond: 0.4 ms left gives 1, where
        // rounding down would give 0 and end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        // poll takes an int, so a far deadline is waited for in rounds of at most 86,400,000 ms; a
        // round that ends with 0 loops to measure the time left again.
        const int millis = static_cast<int>(
            std::min<std::chrono::milliseconds::rep>(left.count(), 24 * 3600 * 1000));
        const int result = ::poll(&entry, 1, millis);
        if (result > 0) {
            return true;
        }
        if (result < 0 && errno != EINTR) {
            return false;
        }
    }
}

} // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Socket Socket::connect(const SocketAddress& address, Deadline deadline) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    // The extra byte is the leading NUL of an abstract name or the final NUL of a path.
    if (address.name.size() + 1 > sizeof(target.sun_path)) {
        return {};
    }
    // An abstract name follows a NUL and has no NUL of its own at the end.
    const std::size_t offset = address.abstract ? 1 : 0;
    std::memcpy(target.sun_path + offset, address.name.data(), address.name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               address.name.size() + (address.abstract ? 0 : 1));

    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        return {};
    }
    for (;;) {
        if (::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&target), length) == 0) {
            return socket;
        }
        if (errno == EAGAIN) {
            // The listener's backlog is full: try again shortly, until the deadline.
            constexpr auto pause = std::chrono::milliseconds(5);
            if (std::chrono::steady_clock::now() + pause >= deadline) {
                return {};
            }
            ::poll(nullptr, 0, static_cast<int>(pause.count()));
            continue;
        }
        // An interrupted connect carries on in the kernel, so it is waited for like one in
        // progress instead of being called again.
        if (errno != EINPROGRESS && errno != EINTR) {
            return {};
        }
        if (!ready(socket.fd_, POLLOUT, deadline)) {
            return {};
        }
        // Becoming writable only shows that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(socket.fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return {};
        }
        return socket;
    }
}

Io Socket::send(std::span<const std::uint8_t> bytes, Deadline deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE that
        // could end the process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A timeout can come after part of `bytes` has gone out, and the caller is not told
            // how much.
            if (!ready(fd_, POLLOUT, deadline)) {
                return Io::timed_out;
            }
            continue;
        }
        return Io::closed;
    }
    return Io::done;
}

Io Socket::receive(std::vector<std::uint8_t>& into, Deadline deadline) {
    const std::size_t old_size = into.size();
    // Room for a full chunk is made first and cut back on every way out, so `into` keeps its old
    // content and gains only bytes that really arrived.
    into.resize(old_size + receive_chunk);
    for (;;) {
        const ssize_t got = ::recv(fd_, into.data() + old_size, receive_chunk, 0);
        if (got > 0) {
            into.resize(old_size + static_cast<std::size_t>(got));
            return Io::done;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (ready(fd_, POLLIN, deadline)) {
                continue;
            }
            into.resize(old_size);
            return Io::timed_out;
        }
        into.resize(old_size);
        return Io::closed;
    }
}

} // namespace kestrune::platform::dbus
