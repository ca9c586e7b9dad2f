#pragma once

#include "kestrune/json_text.hpp"
#include "kestrune/websocket.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrune::obsws {

// A request OBS answered with a failure status.
class OBSError : public std::runtime_error {
  public:
    OBSError(std::string request_type, std::optional<int> code, std::string comment);

    const std::string& request_type() const noexcept { return request_type_; }
    const std::optional<int>& code() const noexcept { return code_; }
    const std::string& comment() const noexcept { return comment_; }

  private:
    std::string request_type_;
    std::optional<int> code_;
    std::string comment_;
};

// OBS wants a password the client does not have, or refused the one it gave.
class AuthError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A minimal obs-websocket 5 client: identifies for the output events only and
// sends one request at a time. Events are read while a request waits for its
// answer (OBS queues them meanwhile); the stream's stop is kept from them. Transport failures
// (refused, time-outs, dropped connections) come out as the transport's own errors.
class OBSClient {
  public:
    using ConnectionFactory = std::function<std::unique_ptr<WebSocket>(
        const std::string& url, std::chrono::milliseconds timeout)>;

    static constexpr int default_port = 4455;
    static constexpr std::chrono::milliseconds default_timeout{5000};
    // The longest one request may wait for its response, however many other
    // messages (events) arrive meanwhile.
    static constexpr std::chrono::milliseconds request_deadline{10000};
    // Saving the Replay Buffer: a busy OBS may answer it late, and the clip
    // engine gives a save 30 s in all.
    static constexpr std::chrono::milliseconds save_deadline{30000};
    // obs-websocket's "Outputs" event category: StreamStateChanged among them.
    static constexpr int output_events = 1 << 6;

    // `longest_request`, when shorter, takes the place of every request's
    // own deadline (tests of a peer that never answers).
    explicit OBSClient(
        std::string host = "127.0.0.1", int port = default_port, std::string password = {},
        std::chrono::milliseconds timeout = default_timeout, ConnectionFactory factory = {},
        std::chrono::milliseconds longest_request = std::chrono::milliseconds::max());
    ~OBSClient();

    OBSClient(const OBSClient&) = delete;
    OBSClient& operator=(const OBSClient&) = delete;

    // Opens the connection and runs Hello / Identify / Identified.
    // Throws AuthError, a plain error for a server that does not speak v5,
    // or the transport's errors.
    OBSClient& connect();

    // Sends one request and waits for its response, skipping every other
    // message; gives "responseData" (an empty object when there is none).
    // Throws OBSError when OBS reports a failure; the connection stays usable.
    // Past the request's deadline, or on any transport error, the connection
    // is dropped (the owner connects again) and TimeoutError or the
    // transport's error comes out.
    json call(const std::string& request_type, const json& request_data = json::object());

    // Drops the connection; never throws. Waits for a request in flight.
    void close() noexcept;

    bool connected() const;
    // True once after OBS said its stream stopped (a StreamStateChanged event
    // read with some answer since the last call); a stop and a new start
    // between two status passes still count.
    bool take_stream_stopped() noexcept { return stream_stopped_.exchange(false); }
    const std::string& url() const noexcept { return url_; }
    // The "obsWebSocketVersion" of the last Hello, for logs.
    const std::string& server_version() const noexcept { return server_version_; }

  private:
    json receive_json(std::chrono::milliseconds timeout);
    // One send-and-wait of `call`, under its lock.
    json exchange(const std::string& request_type, const json& request_data);
    void drop() noexcept;
    // Keeps what an event says about the stream (see take_stream_stopped).
    void note_event(const json& event_data);

    std::string url_;
    std::string password_;
    std::chrono::milliseconds timeout_;
    ConnectionFactory factory_;
    std::chrono::milliseconds longest_request_;
    std::string server_version_;
    mutable std::mutex mutex_;
    std::unique_ptr<WebSocket> socket_;
    std::atomic<bool> stream_stopped_{false};
};

} // namespace kestrune::obsws
