#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

// One open WebSocket connection used in a blocking way: every wait has a
// deadline, so a silent peer can never hang the caller. Not thread-safe; the
// owner serialises its use.
class WebSocket {
  public:
    WebSocket() = default;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    virtual ~WebSocket() = default;

    // Sends one text message. Throws TransportError.
    virtual void send_text(std::string_view text) = 0;

    // The next data message (text or binary), waiting at most `timeout`.
    // Throws TimeoutError when nothing arrives in time and TransportError
    // (kind "closed") when the peer closes; the close code and reason are in
    // the message. The connection is unusable after either.
    virtual std::string receive_text(std::chrono::milliseconds timeout) = 0;

    // Says goodbye and drops the connection; never throws.
    virtual void close() noexcept = 0;
};

// Opens "ws://host:port/path" (plain TCP only; OBS and Meld Studio listen on
// this machine). Name lookup, TCP connect and the WebSocket handshake together
// take at most `timeout`. Throws TimeoutError, TransportError ("refused",
// "dns", "network", "protocol") or std::invalid_argument for a URL it cannot use.
std::unique_ptr<WebSocket> connect_websocket(const std::string& url,
                                             std::chrono::milliseconds timeout);

} // namespace kestrune
