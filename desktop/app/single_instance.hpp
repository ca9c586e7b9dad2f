#pragma once

#include <cstdint>

namespace kestrune::app {

// Holds the tray application's single-instance lock: a TCP port bound on
// 127.0.0.1 for the life of the process. Released when destroyed.
class SingleInstance {
  public:
    static constexpr std::uint16_t default_port = 47613;

    explicit SingleInstance(std::uint16_t port = default_port);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another instance holds the port.
    bool acquired() const { return acquired_; }

  private:
    // The listening socket: a file descriptor, or a Winsock SOCKET.
    std::uintptr_t socket_ = 0;
    bool acquired_ = false;
};

} // namespace kestrune::app
