#include "kestrune/errors.hpp"
#include "kestrune/websocket.hpp"
#include "ws_test_server.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using kestrune::testing::ServerSide;
using kestrune::testing::WsTestServer;
using namespace std::chrono_literals;

TEST(WebSocket, CarriesTextBothWays) {
    // 1,048,576 characters, which must arrive as one text. The script uses it by reference, so it
    // is declared before the server and outlives its thread.
    const std::string big(1 << 20, 'x');
    WsTestServer server([&](ServerSide& side) {
        side.send("hello");
        side.send(big);
        if (auto message = side.receive()) {
            side.send("echo:" + *message);
        }
    });
    auto socket = connect_websocket(server.url() + "/path", 2s);
    EXPECT_EQ(socket->receive_text(2s), "hello");
    EXPECT_EQ(socket->receive_text(2s), big);
    socket->send_text("ping");
    EXPECT_EQ(socket->receive_text(2s), "echo:ping");
    socket->close();
    EXPECT_EQ(server.finish(), std::vector<std::string>{"ping"});
}

TEST(WebSocket, PeerCloseNamesCodeAndReason) {
    WsTestServer server([](ServerSide& side) { side.close(4009, "Authentication failed."); });
    auto socket = connect_websocket(server.url(), 2s);
    try {
        (void)socket->receive_text(2s);
        ADD_FAILURE() << "received";
    } catch (const TransportError& error) {
        EXPECT_EQ(kestrune::kind_text(error.kind()), "closed");
        EXPECT_STREQ(error.what(),
                     "the server closed the connection (4009 Authentication failed.)");
    }
    EXPECT_THROW(socket->send_text("after"), TransportError);
}

TEST(WebSocket, DeadlinesAndRefusals) {
    WsTestServer quiet([](ServerSide&) {});
    auto socket = connect_websocket(quiet.url(), 2s);
    EXPECT_THROW((void)socket->receive_text(200ms), TimeoutError);

    auto silent = WsTestServer::silent();
    EXPECT_THROW((void)connect_websocket(silent->url(), 200ms), TimeoutError);

    try {
        (void)connect_websocket("ws://127.0.0.1:" + std::to_string(testing::free_port()), 2s);
        ADD_FAILURE() << "connected";
    } catch (const TransportError& error) {
        EXPECT_EQ(kestrune::kind_text(error.kind()), "refused");
    }
    EXPECT_THROW((void)connect_websocket("wss://127.0.0.1:1", 2s), std::invalid_argument);
    EXPECT_THROW((void)connect_websocket("ws://:80", 2s), std::invalid_argument);
}

} // namespace
} // namespace kestrune
