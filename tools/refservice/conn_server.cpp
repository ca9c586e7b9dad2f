/*
 * Carries one accepted socket from its TLS handshake to its close. The loop in
 * process_and_close_socket wraps the descriptor in a SocketIo, which httplib uses as its stream
 * while handlers reach the same object through current_connection(), so what a handler asks for is
 * there for the loop to inspect after the reply. For each request the loop waits for bytes, resets
 * the per-request state and lets httplib parse the headers; the callback then passes the gate and
 * runs the hook before the handler. Draining comes after the last request, and must precede the
 * release of the TLS session it reads through.
 */
#include "conn_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace refsvc {

namespace {

thread_local Connection* tls_current = nullptr;
// Shared by the servers of the process and atomic because connections may start on several
// threads. A connection that fails its handshake takes no number.
std::atomic<std::uint64_t> accepted{0};

// Leaves ip and port untouched on failure. The numeric flags avoid a name lookup and make the port
// plain digits for atoi.
void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    const int rc = peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len);
    if (rc != 0)
        return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

// Borrows the descriptor and the TLS session; process_and_close_socket releases both. The captured
// head, read budget and cut permission belong to one request and are reset by begin_request, while
// dropped_, close_ and drain_bytes_ are final for the connection. Only the counter behind cuts_ is
// changed from other threads.
class SocketIo final : public httplib::Stream, public Connection {
  public:
    SocketIo(int fd, SSL* ssl, int read_ms, int write_ms, const std::atomic<unsigned>& cuts)
        : fd_(fd), ssl_(ssl), read_ms_(read_ms), write_ms_(write_ms), cuts_(cuts),
          serial_(++accepted) {}

    std::uint64_t serial() const override { return serial_; }

    // Stream
    bool is_readable() const override {
        if (dropped_)
            return false;
        // Bytes already buffered here or inside OpenSSL are invisible to poll, which could time
        // out although data is at hand, so they are checked first.
        return buffered() || wait(POLLIN, read_ms_);
    }
    bool is_writable() const override { return !dropped_ && wait(POLLOUT, write_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (dropped_)
            return -1;
        // The cut comes on the read after the budget is used up. With a budget of 100 and reads of
        // 64, the reader gets 64, then 36, then -1.
        if (read_budget_) {
            if (*read_budget_ == 0) {
                drop_now();
                return -1;
            }
            size = static_cast<size_t>(std::min<std::uint64_t>(size, *read_budget_));
        }
        if (off_ == len_) {
            if (!is_readable())
                return -1;
            const ssize_t got = raw_read(buf_.data(), buf_.size());
            if (got <= 0)
                return got;
            off_ = 0;
            len_ = static_cast<size_t>(got);
        }
        const size_t n = std::min(size, len_ - off_);
        std::memcpy(ptr, buf_.data() + off_, n);
        off_ += n;
        if (capturing_) {
            head_.append(ptr, n);
            // The blank line may straddle two pieces, so the search goes back three bytes. With 10
            // bytes held and 5 added, it starts at 15 - 5 - 3 = 7.
            const size_t from = head_.size() > n + 3 ? head_.size() - n - 3 : 0;
            if (head_.find("\r\n\r\n", from) != std::string::npos)
                capturing_ = false;
        }
        if (read_budget_)
            *read_budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (dropped_ || !wait(POLLOUT, write_ms_))
                return -1;
            const ssize_t put = raw_write(ptr + done, size - done);
            if (put <= 0)
                return -1;
            done += static_cast<size_t>(put);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    // Connection
    void drop_now() override {
        if (dropped_)
            return;
        // Makes later reads and writes fail, ends the request loop and keeps SSL_shutdown from
        // being called.
        dropped_ = true;
        // A zero linger makes the close send a reset instead of a tidy end of stream.
        linger lg{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::shutdown(fd_, SHUT_RDWR);
    }
    void drop_after_read(std::uint64_t bytes) override { read_budget_ = bytes; }
    void drain_then_close(std::uint64_t bytes) override {
        drain_bytes_ = bytes;
        close_ = true;
    }
    void close_after_reply() override { close_ = true; }
    HeaderList header_order() const override {
        HeaderList out;
        size_t pos = head_.find("\r\n"); // skip the request line
        while (pos != std::string::npos) {
            const size_t start = pos + 2;
            const size_t end = head_.find("\r\n", start);
            if (end == std::string::npos || end == start)
                break;
            const std::string line = head_.substr(start, end - start);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t v = colon + 1;
                while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                    ++v;
                out.emplace_back(line.substr(0, colon), line.substr(v));
            }
            // Stays on the line break, because the next round adds the 2 itself. An empty line
            // then gives end == start, which ends the headers before any body bytes captured with
            // them.
            pos = end;
        }
        return out;
    }

    // Loop helpers
    void begin_request() {
        // off_ and len_ are deliberately left alone: the buffer may already hold the start of this
        // request, read along with the previous one.
        head_.clear();
        capturing_ = true;
        read_budget_.reset();
        cuttable_ = false;
    }
    // From now until the next request, ConnServer::cut_running_requests ends this connection.
    void allow_cut() {
        // Remembering the count limits a cut to those made from here on: with 2 seen, an increase
        // to 3 cuts this connection, but the earlier two do not.
        cuts_seen_ = cuts_.load();
        cuttable_ = true;
    }
    bool close_requested() const { return close_ || dropped_; }
    bool dropped() const { return dropped_; }

    // Waits for the next request, giving up when idle too long or when the server stops.
    template <typename Stopping> bool await_request(int idle_ms, Stopping stopping) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms);
        while (!stopping()) {
            if (buffered() || wait(POLLIN, 50))
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
        return false;
    }

    void drain() {
        if (dropped_ || drain_bytes_ == 0)
            return;
        std::array<char, 65536> sink{};
        std::uint64_t left = drain_bytes_;
        // Buffered bytes count first: of 100000 to drain with 3000 buffered, 97000 are left for
        // the socket. The min keeps the unsigned subtraction from wrapping.
        left -= std::min<std::uint64_t>(left, len_ - off_);
        off_ = len_;
        while (left > 0 && wait(POLLIN, 2000)) {
            const ssize_t got = raw_read(
                sink.data(), static_cast<size_t>(std::min<std::uint64_t>(left, sink.size())));
            if (got <= 0)
                break;
            left -= static_cast<std::uint64_t>(got);
        }
    }

  private:
    bool buffered() const { return off_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

    bool cut() const { return cuttable_ && cuts_.load() != cuts_seen_; }

    // Waits in short slices, so that a cut ends a wait as long as the read limit.
    bool wait(short events, int timeout_ms) const {
        constexpr int slice_ms = 100;
        pollfd p{fd_, events, 0};
        // A timeout of 250 ms is polled as 100, 100 and 50, with the cut checked before each
        // slice. An interrupted poll is repeated without charging its time. Hang-up and error
        // count as ready, so that the following read or write reports the actual outcome.
        for (int left = timeout_ms;;) {
            if (cut()) {
                // Every later read and write fails at once, and httplib gives up the request.
                ::shutdown(fd_, SHUT_RDWR);
                return false;
            }
            const int slice = std::min(left, slice_ms);
            const int rc = ::poll(&p, 1, slice);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc != 0)
                return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
            left -= slice;
            if (left <= 0)
                return false;
        }
    }

    ssize_t raw_read(char* ptr, size_t size) {
        if (ssl_) {
            const int got = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            // A TLS close notice reads as 0, the same as recv at the end of a plain stream; other
            // failures become -1.
            return got > 0 ? got : (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        for (;;) {
            const ssize_t got = ::recv(fd_, ptr, size, 0);
            if (got < 0 && errno == EINTR)
                continue;
            return got;
        }
    }

    ssize_t raw_write(const char* ptr, size_t size) {
        if (ssl_) {
            const int put = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            return put > 0 ? put : -1;
        }
        for (;;) {
            // Without MSG_NOSIGNAL, sending to a peer that has closed raises SIGPIPE, which by
            // default ends the process.
            const ssize_t put = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR)
                continue;
            return put;
        }
    }

    int fd_;
    SSL* ssl_;
    int read_ms_;
    int write_ms_;
    std::array<char, 65536> buf_{};
    size_t off_ = 0;
    size_t len_ = 0;
    std::string head_;
    bool capturing_ = true;
    std::optional<std::uint64_t> read_budget_;
    bool dropped_ = false;
    bool close_ = false;
    std::uint64_t drain_bytes_ = 0;
    const std::atomic<unsigned>& cuts_;
    unsigned cuts_seen_ = 0;
    bool cuttable_ = false;
    std::uint64_t serial_;
};

// Clears the pointer on every way out of the block, so a reused thread does not keep one to a dead
// SocketIo. It resets to null rather than the former value, so scopes must not nest.
struct CurrentScope {
    explicit CurrentScope(Connection* c) { tls_current = c; }
    ~CurrentScope() { tls_current = nullptr; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;
};

int to_ms(time_t sec, time_t usec) {
    return static_cast<int>(sec * 1000 + usec / 1000);
}

} // namespace

Connection* current_connection() {
    return tls_current;
}

bool ConnServer::process_and_close_socket(socket_t sock) {
    const int read_ms = to_ms(read_timeout_sec_, read_timeout_usec_);
    const int write_ms = to_ms(write_timeout_sec_, write_timeout_usec_);
    // Bounds the TLS handshake, which runs on the blocking socket.
    timeval tv{read_timeout_sec_, static_cast<suseconds_t>(read_timeout_usec_)};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A reply goes out as several writes (TLS records, head then body); with
    // Nagle on, the second waits for the client's delayed ACK (~40 ms) on
    // every reused connection.
    const int nodelay = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);

    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(tls_);
        if (!ssl || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
            if (ssl)
                SSL_free(ssl);
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return false;
        }
    }

    bool ok = true;
    {
        SocketIo io(sock, ssl, read_ms, write_ms, cuts_);
        CurrentScope scope(&io);
        const int idle_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            // Taken anew before each wait, so end_idle_connections ends a wait in progress, while
            // a connection busy with a request finishes it and then starts from the new value.
            const unsigned generation = generation_;
            if (!io.await_request(idle_ms, [&] { return stopping() || generation_ != generation; }))
                break;
            io.begin_request();
            bool closed = false;
            // Declared outside the callback so that the pass is held until this round of the loop
            // ends, after the reply, and not just while the headers are processed.
            RequestGate::Pass pass;
            ok = process_request(io, left == 1 || stopping(), closed,
                                 [this, ssl, &pass, &io](httplib::Request& req) {
                                     if (gate_ && !(exempt_ && exempt_(req))) {
                                         pass = gate_->enter();
                                         io.allow_cut();
                                     }
                                     req.ssl = ssl;
                                     // HTTP/1.1: a request without a length or chunking has
                                     // no body; httplib would otherwise refuse it.
                                     if (!req.has_header("Content-Length") &&
                                         !req.has_header("Transfer-Encoding"))
                                         req.set_header("Content-Length", "0");
                                     if (hook_)
                                         hook_(req);
                                 });
            if (!ok || closed || io.close_requested())
                break;
        }
        io.drain();
        if (ssl) {
            if (!io.dropped())
                SSL_shutdown(ssl);
            // io still holds this pointer, so nothing may read or write through it from here on.
            SSL_free(ssl);
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

} // namespace refsvc
