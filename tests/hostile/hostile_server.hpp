// A small HTTP server on 127.0.0.1 whose every byte a test writes itself:
// replies that are cut, endless, slow, deeply nested or otherwise broken,
// which the reference service (well behaved on purpose) never sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune::hostile {

struct Received {
    std::string method;
    std::string path; // without the query
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::size_t body_bytes = 0;
};

// One accepted connection, as a handler sees it.
class Connection {
  public:
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Sends all of `bytes`; false once the peer is gone or the server stops.
    bool send(std::string_view bytes);
    // Sends `chunk` again and again until the peer goes away.
    void send_forever(std::string_view chunk);
    // Sends one byte of `bytes` per `gap` until done or the peer goes away.
    void drip(std::string_view bytes, std::chrono::milliseconds gap);
    // Waits, reading nothing, until the peer goes away or the server stops.
    void hold();

  private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

using Handler = std::function<void(const Received& request, Connection& connection)>;

class HostileServer {
  public:
    HostileServer();
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The handler of "<METHOD> <path>"; a path ending in "*" matches by prefix.
    // Unrouted requests get a 404.
    void route(const std::string& method_and_path, Handler handler);
    // From now on each connection is sent `bytes` as soon as it is accepted,
    // before anything is read, and closed: a peer that speaks no HTTP (or no
    // TLS) at all, which a client meets before its request is out.
    void greet(std::string bytes);
    // Every request so far, in the order they were read.
    std::vector<Received> received() const;
    std::size_t count(const std::string& method, const std::string& path_prefix) const;

  private:
    void accept_loop();
    void serve(int fd);
    Handler find(const Received& request) const;

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::optional<std::string> greeting_;
    std::vector<Received> received_;
    std::vector<std::thread> workers_;
};

// A whole HTTP/1.1 reply with Content-Length and "Connection: close".
std::string reply(int status, std::string_view content_type, std::string_view body);

// The head of a reply (status line and headers, ending in an empty line).
std::string head(int status, const std::vector<std::string>& headers);

// A handler sending `bytes` once and closing.
Handler fixed(std::string bytes);

} // namespace kestrune::hostile
