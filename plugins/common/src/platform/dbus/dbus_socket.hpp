// A non-blocking Unix stream socket whose every wait ends by a deadline.
#pragma once

#include "platform/dbus/dbus_address.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune::platform::dbus {

using Deadline = std::chrono::steady_clock::time_point;

// How an exchange on the socket ended.
enum class Io { done, timed_out, closed };

class Socket {
  public:
    // Connects to `address`; an invalid socket when it cannot by `deadline`.
    static Socket connect(const SocketAddress& address, Deadline deadline);

    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    explicit operator bool() const { return fd_ >= 0; }

    // Sends all of `bytes`.
    Io send(std::span<const std::uint8_t> bytes, Deadline deadline);
    // Appends what arrives next (at least one byte when done) to `into`.
    Io receive(std::vector<std::uint8_t>& into, Deadline deadline);

  private:
    int fd_ = -1;
};

} // namespace kestrune::platform::dbus
