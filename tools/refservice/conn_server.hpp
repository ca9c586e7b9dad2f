// An httplib server that owns its connections' byte streams (plain or TLS), so that a
// request can see its headers in the order they arrived, and the service can cut a
// transfer mid-way, close after a reply, or drain a body it refused without reading it.
#pragma once

#include "request_gate.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <httplib.h>
#include <openssl/ssl.h>
#include <string>
#include <utility>
#include <vector>

namespace refsvc {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a handler may ask of the connection its request arrived on.
class Connection {
  public:
    virtual ~Connection() = default;
    // Cut the connection now, without a reply; the peer sees a reset.
    virtual void drop_now() = 0;
    // Hand at most `bytes` more bytes of the request body to the reader, then cut.
    virtual void drop_after_read(std::uint64_t bytes) = 0;
    // After this reply, read and throw away up to `bytes` the peer still sends, then close,
    // so a client that is still writing a refused body gets to read the reply.
    virtual void drain_then_close(std::uint64_t bytes) = 0;
    virtual void close_after_reply() = 0;
    // Request line and header lines of the current request, as received.
    virtual HeaderList header_order() const = 0;
    // Numbers the connections the server accepted, from 1: two requests came over
    // one connection exactly when they share it. (Client ports repeat once the
    // system reuses them, after some ten thousand connections.)
    virtual std::uint64_t serial() const = 0;
};

// The connection of the request this thread is handling; null outside a request.
Connection* current_connection();

class ConnServer : public httplib::Server {
  public:
    // With a TLS context (owned by the caller, outliving the server) it serves HTTPS.
    explicit ConnServer(SSL_CTX* tls = nullptr) : tls_(tls) {}
    bool is_valid() const override { return true; }
    // Runs for every request once its headers are in, before any body is read.
    void set_request_hook(std::function<void(const httplib::Request&)> hook) {
        hook_ = std::move(hook);
    }
    // Every request passes `gate` (outliving the server) while it is handled, except those
    // `exempt` names (the reset itself, which closes the gate).
    void set_gate(RequestGate* gate, std::function<bool(const httplib::Request&)> exempt) {
        gate_ = gate;
        exempt_ = std::move(exempt);
    }
    // Ends the connections that are waiting for their next request, as a restart would.
    void end_idle_connections() { ++generation_; }
    // Cuts the connections of the requests passing the gate now, for a client that went
    // away without its end of the connection closing (a killed process whose socket its
    // system still holds, a machine gone from the network): they would hold their request
    // until the read limit.
    void cut_running_requests() { ++cuts_; }

  private:
    bool process_and_close_socket(socket_t sock) override;
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    SSL_CTX* tls_;
    std::function<void(const httplib::Request&)> hook_;
    RequestGate* gate_ = nullptr;
    std::function<bool(const httplib::Request&)> exempt_;
    std::atomic<unsigned> generation_{0};
    std::atomic<unsigned> cuts_{0};
};

} // namespace refsvc
