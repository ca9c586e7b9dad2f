// The single-instance port as the way `Kestrune --quit` reaches a running
// tray: only the exact request ends it, on a port of the test's own.
#include "app/single_instance.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrune::app {
namespace {

// A loopback port nobody holds (bound once, then released).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Connects, says `text`, and gives what came back before the other side closed.
std::string say(std::uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    (void)::send(fd, text.data(), text.size(), 0);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[64];
    ssize_t read = 0;
    while ((read = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        answer.append(chunk, static_cast<std::size_t>(read));
    }
    ::close(fd);
    return answer;
}

TEST(SingleInstanceQuit, OnlyTheQuitRequestEndsTheWait) {
    const std::uint16_t port = free_port();
    const SingleInstance instance(port);
    ASSERT_TRUE(instance.acquired());
    std::atomic<bool> asked{false};
    std::thread waiter([&] { asked = instance.wait_for_quit_request(); });
    // Anything else that reaches the port (a browser, a port scan) is dropped.
    for (const std::string text : {"", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "kestrune-quit",
                                   "kestrune-quit!\n", "KESTRUNE-QUIT\n"}) {
        EXPECT_EQ(say(port, text), "") << text;
    }
    EXPECT_FALSE(asked.load());
    EXPECT_TRUE(SingleInstance::ask_to_quit(port));
    waiter.join();
    EXPECT_TRUE(asked.load());
}

TEST(SingleInstanceQuit, NobodyToAskIsNoAgreement) {
    EXPECT_FALSE(SingleInstance::ask_to_quit(free_port()));
    // A second holder of a taken port has nothing to wait on.
    const std::uint16_t port = free_port();
    const SingleInstance first(port);
    const SingleInstance second(port);
    ASSERT_TRUE(first.acquired());
    EXPECT_FALSE(second.acquired());
    EXPECT_FALSE(second.wait_for_quit_request());
}

} // namespace
} // namespace kestrune::app
