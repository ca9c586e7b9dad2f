/*
 * Runs a loopback server on a port the kernel picks, whose replies are the raw bytes that handlers
 * write. One thread accepts connections and gives each a worker thread, which reads a single
 * request, records it and lets the matching handler answer; with a greeting set, the worker sends
 * that instead and parses no request. Routes, greeting, recorded requests and worker list share
 * one mutex, which is released before a handler runs. The polling loops wait at most 100 ms before
 * they look at the atomic stop flag, which the destructor sets before it joins the threads.
 */
#include "hostile_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::hostile {

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (stopping_) {
            return false;
        }
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        // Writing to a peer that has gone would raise SIGPIPE and end the whole test process;
        // MSG_NOSIGNAL turns that into an error return.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void Connection::send_forever(std::string_view chunk) {
    while (send(chunk)) {
    }
}

void Connection::drip(std::string_view bytes, std::chrono::milliseconds gap) {
    for (const char byte : bytes) {
        if (!send(std::string_view(&byte, 1))) {
            return;
        }
        // The gap is slept in 20 ms steps so that a stop cuts it short. It follows the last byte
        // too.
        const auto until = std::chrono::steady_clock::now() + gap;
        while (std::chrono::steady_clock::now() < until && !stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

void Connection::hold() {
    char buffer[4096];
    while (!stopping_) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0 && ::recv(fd_, buffer, sizeof buffer, 0) <= 0) {
            return;
        }
    }
}

HostileServer::HostileServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still 0, so `bind` takes a free one and `getsockname` reads back
    // which.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started here in the body and not in an initialiser: the mutex, routes and worker list are
    // declared after `acceptor_` and must exist before the loop uses them.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HostileServer::~HostileServer() {
    stopping_ = true;
    // Once the acceptor is joined, no worker can be added and nothing polls the listener, so it
    // can be closed.
    acceptor_.join();
    ::close(listener_);
    // The workers are joined outside the lock: one that is still serving may need the mutex to
    // record its request or find its handler, and would wait for ever.
    std::vector<std::thread> workers;
    {
        const std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

std::string HostileServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HostileServer::route(const std::string& method_and_path, Handler handler) {
    const std::lock_guard lock(mutex_);
    routes_[method_and_path] = std::move(handler);
}

std::vector<Received> HostileServer::received() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

std::size_t HostileServer::count(const std::string& method, const std::string& path_prefix) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(received_.begin(), received_.end(), [&](const Received& r) {
            return r.method == method && r.path.rfind(path_prefix, 0) == 0;
        }));
}

void HostileServer::accept_loop() {
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads until `wanted` bytes arrived (or the head's end when `wanted` is 0).
bool read_more(int fd, std::string& data, const std::atomic<bool>& stopping) {
    // One call appends what a single `recv` gives, up to 64 KiB, so callers loop until they have
    // enough. False means the peer closed, the read failed or the server is stopping.
    char buffer[65536];
    while (!stopping) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    return false;
}

} // namespace

void HostileServer::greet(std::string bytes) {
    const std::lock_guard lock(mutex_);
    greeting_ = std::move(bytes);
}

void HostileServer::serve(int fd) {
    std::optional<std::string> greeting;
    {
        const std::lock_guard lock(mutex_);
        greeting = greeting_;
    }
    if (greeting) {
        Connection connection(fd, stopping_);
        connection.send(*greeting);
        ::shutdown(fd, SHUT_WR);
        // Read what the peer sent until it goes: closing with its bytes
        // unread would reset the connection before it reads the greeting.
        connection.hold();
        return;
    }
    std::string data;
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, data, stopping_)) {
            return;
        }
    }
    Received request;
    const std::string head_text = data.substr(0, end);
    const auto first_line_end = head_text.find("\r\n");
    const std::string first = head_text.substr(0, first_line_end);
    const auto space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    request.path = request.target.substr(0, request.target.find('?'));
    // `at` stands on the line break before each header, hence the steps of 2. For the last header
    // `next` is npos and `substr` clips the oversized count to the end of the text. A name sent
    // twice keeps its last value.
    for (std::size_t at = first_line_end; at != std::string::npos && at < head_text.size();) {
        const auto next = head_text.find("\r\n", at + 2);
        const std::string line = head_text.substr(at + 2, next - at - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lower(line.substr(0, colon))] = value;
        }
        at = next;
    }
    const auto length = request.headers.find("content-length");
    const std::size_t wanted = length != request.headers.end() ? std::stoull(length->second) : 0;
    // Part of the body may have come with the head: with `end` at 100 and 150 bytes read, 150 -
    // 100 - 4 leaves 46 body bytes.
    std::size_t have = data.size() - end - 4;
    while (have < wanted) {
        std::string more;
        if (!read_more(fd, more, stopping_)) {
            return;
        }
        have += more.size();
    }
    request.body_bytes = have;
    Handler handler;
    {
        const std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test sees the request even while an endless reply
        // is under way. A request cut off before its declared length is not recorded.
        received_.push_back(request);
    }
    handler = find(request);
    Connection connection(fd, stopping_);
    if (handler) {
        handler(request, connection);
    } else {
        connection.send(reply(404, "application/json", R"({"error": "no route"})"));
    }
    ::shutdown(fd, SHUT_WR);
}

Handler HostileServer::find(const Received& request) const {
    const std::lock_guard lock(mutex_);
    const std::string key = request.method + " " + request.path;
    if (const auto exact = routes_.find(key); exact != routes_.end()) {
        return exact->second;
    }
    // The first match in key order wins, not the longest: with "GET /a*" and "GET /a/b*" both
    // routed, "GET /a/b1" goes to the former, as '*' sorts before '/'.
    for (const auto& [pattern, handler] : routes_) {
        if (!pattern.empty() && pattern.back() == '*' &&
            key.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0) {
            return handler;
        }
    }
    return {};
}

// The headers go out as given, so a test can declare a length that its body does not keep.
std::string head(int status, const std::vector<std::string>& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
    for (const auto& header : headers) {
        text += header + "\r\n";
    }
    return text + "\r\n";
}

std::string reply(int status, std::string_view content_type, std::string_view body) {
    return head(status, {"Content-Type: " + std::string(content_type),
                         "Content-Length: " + std::to_string(body.size()), "Connection: close"}) +
           std::string(body);
}

Handler fixed(std::string bytes) {
    return [bytes = std::move(bytes)](const Received&, Connection& connection) {
        connection.send(bytes);
    };
}

} // namespace kestrune::hostile
