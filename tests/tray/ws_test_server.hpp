// A one-connection WebSocket server on 127.0.0.1 for protocol corner cases a
// real OBS does not produce. The script runs on the server's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

// The server's end of the one connection, handed to the script.
class ServerSide {
  public:
    virtual ~ServerSide() = default;
    virtual void send(const std::string& text) = 0;
    // The next message from the client, or nothing once it has closed.
    virtual std::optional<std::string> receive() = 0;
    virtual void close(std::uint16_t code, const std::string& reason) = 0;
};

// A loopback port that nothing listens on (bound once, then released).
int free_port();

class WsTestServer {
  public:
    using Script = std::function<void(ServerSide&)>;

    // Accepts one WebSocket client and runs `script` with it.
    explicit WsTestServer(Script script);
    // Accepts one TCP client and never answers it (for handshake time-outs).
    static std::unique_ptr<WsTestServer> silent();
    ~WsTestServer();

    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    // Waits until the client has gone, then gives every message it sent.
    std::vector<std::string> finish();
    // What the script threw, if anything, so a broken fixture is not silent.
    std::string failure() const;

  private:
    struct Impl;
    WsTestServer(Script script, bool handshake);

    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace kestrune::testing
