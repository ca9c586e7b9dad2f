/*
 * Helpers that drive a running service in two ways: through the RefService client, and through a
 * bare TCP socket for checks at byte level. Uploads return the service's reply as it came, and a
 * clip id can then be polled until its status stops changing. RawHttp connects in its constructor
 * and owns the descriptor until destruction; its reads share that one stream, so bytes taken by
 * one call are gone for the next. Its time-outs count from the start of the call, not from the
 * last byte received.
 */
#include "helpers.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace refsvc_test {

using nlohmann::json;

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half of the byte first, then the low half: 0x4f becomes "4f".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 0xf]);
    }
    return out;
}

HttpReply upload(const RefService& svc, const std::string& token, const std::filesystem::path& file,
                 const std::string& query, const Headers& extra) {
    Headers headers{{"X-Clip-Duration", "2.0"}};
    // insert does not overwrite the default duration already in the set.
    headers.insert(extra.begin(), extra.end());
    return svc.authed("POST", "/api/addon/clips" + (query.empty() ? "" : "?" + query), token,
                      read_text(file), "video/mp4", headers);
}

json wait_final(const RefService& svc, const std::string& token, const std::string& clip_id) {
    // 1200 rounds with 100 ms between them give about 120 s, plus the time the requests take.
    for (int i = 0; i < 1200; ++i) {
        const HttpReply r = svc.authed("GET", "/api/addon/clips/" + clip_id, token);
        const json j = r.json();
        const std::string status = j.value("status", "");
        // A reply other than 200 also ends the wait, so the caller gets the error body instead of
        // a time-out.
        if (r.status != 200 || status == "done" || status == "failed" || status == "needs_review")
            return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "clip " << clip_id << " never finished";
    return nullptr;
}

RawHttp::RawHttp(const std::string& base_url) {
    const auto colon = base_url.rfind(':');
    const int port = std::stoi(base_url.substr(colon + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to " + base_url);
}

RawHttp::~RawHttp() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawHttp::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; without it SIGPIPE could end the whole test
        // process.
        const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

std::string RawHttp::read_head(int timeout_ms) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return {};
        char c;
        // One byte at a time, so nothing after the blank line is consumed and the body stays in
        // the socket for a later read.
        if (::recv(fd_, &c, 1, 0) != 1)
            return {};
        got.push_back(c);
    }
    return got;
}

bool RawHttp::closed_by_peer(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        // Zero is an orderly close by the peer. A negative result, such as a connection reset,
        // counts as not closed; a positive one is leftover data, and the loop goes on.
        if (got <= 0)
            return got == 0;
    }
}

} // namespace refsvc_test
