#pragma once

#include <cstdint>

namespace kestrune::app {

// What `Kestrune --quit` sends over the single-instance port, and the answer.
inline constexpr char QUIT_REQUEST[] = "kestrune-quit\n";
inline constexpr char QUIT_ANSWER[] = "ok\n";
// How long a connection may take to say what it wants.
inline constexpr int QUIT_READ_TIMEOUT_MS = 2000;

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

    // Blocks until another program asks this instance to quit (ask_to_quit);
    // false when the port cannot take connections. Anything else that
    // connects is answered with nothing and dropped.
    bool wait_for_quit_request() const;

    // Asks the instance holding `port` to quit; true when it agreed.
    static bool ask_to_quit(std::uint16_t port = default_port);

  private:
    // The listening socket: a file descriptor, or a Winsock SOCKET.
    std::uintptr_t socket_ = 0;
    bool acquired_ = false;
};

} // namespace kestrune::app
