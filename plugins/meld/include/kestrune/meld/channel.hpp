#pragma once

#include "kestrune/json_text.hpp"
#include "kestrune/websocket.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrune::meld {

// Longest clip Meld Studio records, in seconds.
inline constexpr int MELD_MAX_CLIP = 90;

// Where Meld Studio's WebSocket server listens unless the user moved it.
inline constexpr const char* MELD_DEFAULT_URL = "ws://127.0.0.1:13376";

// Every connect and every receive waits at most this long.
inline constexpr std::chrono::milliseconds MELD_TIMEOUT{5000};

// Meld answered, but not with what the channel needs: no "meld" object, or
// no method of the asked name.
class MeldError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Method base name to the reference an invoke message names it by: the plain
// name (Qt resolves overloads itself), or the index of a full signature.
using MethodTable = std::map<std::string, json, std::less<>>;

// The table of a published object's "methods" pairs (name, index), in order;
// the first pair of a base name wins.
MethodTable method_table(const json& methods);

// A minimal Qt WebChannel client for Meld Studio's published object "meld".
// Not thread-safe: its owner serialises use (the busy lock of the helper or
// the engine). There is no reconnect; after a failure the owner drops the
// channel and connects a new one next time.
class MeldChannel {
  public:
    using Connector = std::function<std::unique_ptr<WebSocket>(const std::string& url)>;

    // `connector` replaces the built-in WebSocket (connect_websocket with
    // MELD_TIMEOUT) when given.
    explicit MeldChannel(std::string url = MELD_DEFAULT_URL, Connector connector = {});
    ~MeldChannel();
    MeldChannel(const MeldChannel&) = delete;
    MeldChannel& operator=(const MeldChannel&) = delete;

    // Opens the socket, sends init and reads the "meld" object's methods.
    // Throws MeldError without a "meld" object, and the transport's errors.
    MeldChannel& connect();

    // Calls a method of "meld" by base name with `args` (an array); gives
    // the whole response message. MeldError for a name the table lacks.
    json invoke(const std::string& name, json args);

    // Asks Meld to record the last `seconds` (whole, clamped to
    // 0..MELD_MAX_CLIP), through "sendCommandWithArgs" when Meld has it,
    // else "sendCommand" with the command alone.
    json record_clip(double seconds);

    // Drops the socket; never throws.
    void close() noexcept;

    const std::string& url() const { return url_; }
    const MethodTable& methods() const { return methods_; }

  private:
    // Sends `message` with the next id and gives the response with that id.
    json exchange(json message);

    std::string url_;
    Connector connector_;
    std::unique_ptr<WebSocket> socket_;
    long long next_id_ = 1;
    MethodTable methods_;
};

} // namespace kestrune::meld
