/*
 * Tests auth_string and OBSClient against a scripted WebSocket server. Each client test gives
 * WsTestServer a script that plays the OBS side, connects a client to the server's port and checks
 * what the client returns or throws. Several then call finish() to look at the messages the client
 * sent, in order. Where a test needs requests answered, obs_like supplies the greeting and the
 * identify step, and its callback sees just the id of each request.
 */
#include "kestrune/errors.hpp"
#include "kestrune/json_text.hpp"
#include "obsws/auth.hpp"
#include "obsws/obs_client.hpp"
#include "test_names.hpp"
#include "ws_test_server.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <thread>

namespace kestrune::obsws {
namespace {

using kestrune::testing::ServerSide;
using kestrune::testing::WsTestServer;
using namespace std::chrono_literals;

// The example of obs-websocket's protocol documentation.
constexpr const char* doc_password = "supersecretpassword";
constexpr const char* doc_salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
constexpr const char* doc_challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
// What auth_string must give for the password, salt and challenge above; the locked-server test
// expects the same text in the client's identify message.
constexpr const char* doc_answer = "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=";

// No "authentication" object here, so a client without a password can identify.
const std::string hello_open =
    R"({"op": 0, "d": {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1}})";
// The line break inside the raw string falls between two JSON members, where white space is
// allowed, so the text still parses.
const std::string hello_locked = std::string(R"({"op": 0, "d": {"obsWebSocketVersion": "5.1.0",
    "rpcVersion": 1, "authentication": {"challenge": ")") +
                                 doc_challenge + R"(", "salt": ")" + doc_salt + R"("}}})";
const std::string identified = R"({"op": 2, "d": {"negotiatedRpcVersion": 1}})";

// `status` and `rest` are pasted in as raw JSON: `status` is the whole requestStatus value, and
// `rest` is empty or starts with a comma. The requestType is a fixed "X" whatever was asked, so
// the tests pass only if the client matches answers by requestId.
std::string response(const std::string& id, const std::string& status, const std::string& rest) {
    return R"({"op": 7, "d": {"requestType": "X", "requestId": ")" + id +
           R"(", "requestStatus": )" + status + rest + "}}";
}

// Greets, identifies, then answers each request with what `answer` makes of its id.
WsTestServer::Script obs_like(std::function<void(ServerSide&, const std::string& id)> answer) {
    // The callback is moved into the script and stays there for the whole connection, so a
    // callback with its own counter keeps counting from one request to the next.
    return [answer = std::move(answer)](ServerSide& side) {
        side.send(hello_open);
        if (!side.receive()) {
            return;
        }
        side.send(identified);
        // Runs until receive() gives nothing. Each message after the identify must be a request
        // with a text requestId, or the parsing here throws.
        while (auto message = side.receive()) {
            answer(side, json::parse(*message)["d"]["requestId"].get<std::string>());
        }
    };
}

TEST(AuthString, MatchesTheProtocolExample) {
    EXPECT_EQ(auth_string(doc_password, doc_salt, doc_challenge), doc_answer);
}

TEST(ObsClient, IdentifiesAndSkipsEverythingButItsOwnResponse) {
    WsTestServer server(obs_like([](ServerSide& side, const std::string& id) {
        // An event, a text that is no JSON and an answer to another id all come before the real
        // answer. Taking the other id's answer would return {"wrong": true}. The real one comes
        // last, so the second call starts with nothing left over from the first.
        side.send(R"({"op": 5, "d": {"eventType": "ExitStarted"}})");
        side.send("not json");
        side.send(response("someone-else", R"({"result": true, "code": 100})",
                           R"(, "responseData": {"wrong": true})"));
        side.send(response(id, R"({"result": true, "code": 100})",
                           R"(, "responseData": {"outputActive": true})"));
    }));
    OBSClient client("127.0.0.1", server.port());
    client.connect();
    EXPECT_EQ(client.server_version(), "5.1.0");
    EXPECT_EQ(client.call("GetReplayBufferStatus"), json::parse(R"({"outputActive": true})"));
    EXPECT_EQ(client.call("SetProfileParameter", {{"parameterCategory", "AdvOut"}}),
              json::parse(R"({"outputActive": true})"));
    client.close();

    const auto sent = server.finish();
    // The identify message and the two requests; close() adds nothing to this list.
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(json::parse(sent[0]),
              json::parse(R"({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 64}})"));
    const json first = json::parse(sent[1]);
    EXPECT_EQ(first["op"], 6);
    EXPECT_EQ(first["d"]["requestType"], "GetReplayBufferStatus");
    // A call without arguments still sends requestData, as an empty object.
    EXPECT_EQ(first["d"]["requestData"], json::object());
    const std::string id = first["d"]["requestId"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    const json second = json::parse(sent[2]);
    // Each request needs a fresh id, or a late answer to one could be taken for the answer to the
    // next.
    EXPECT_NE(second["d"]["requestId"], id);
    EXPECT_EQ(second["d"]["requestData"], json::parse(R"({"parameterCategory": "AdvOut"})"));
}

TEST(ObsClient, AStreamStopSeenInTheEventsIsToldOnce) {
    // Events that come with the answers: other outputs, a stream starting,
    // then one stopping; only the stop counts.
    const char* events[] = {
        R"({"op": 5, "d": {"eventType": "ReplayBufferStateChanged", "eventData": {"outputActive":
            false, "outputState": "OBS_WEBSOCKET_OUTPUT_STOPPED"}}})",
        R"({"op": 5, "d": {"eventType": "StreamStateChanged", "eventData": {"outputActive": true,
            "outputState": "OBS_WEBSOCKET_OUTPUT_STARTED"}}})",
        R"({"op": 5, "d": {"eventType": "StreamStateChanged", "eventData": "stopped"}})",
        R"({"op": 5, "d": {"eventType": "StreamStateChanged", "eventData": {"outputActive": false,
            "outputState": "OBS_WEBSOCKET_OUTPUT_STOPPED"}}})",
    };
    // Declared before the server, so it outlives the script that holds a reference to it.
    int request = 0;
    WsTestServer server(obs_like([&](ServerSide& side, const std::string& id) {
        // Five calls but four events: the last call gets a bare answer. The event goes out ahead
        // of the response, so the client meets it while it waits for its own answer.
        if (request < 4) {
            side.send(events[request]);
        }
        ++request;
        side.send(response(id, R"({"result": true, "code": 100})", ""));
    }));
    OBSClient client("127.0.0.1", server.port());
    client.connect();
    // Call 0 brings another output's stop, call 1 a stream start, call 2 a stream event whose
    // eventData is a text instead of an object: none counts. Call 3 brings the real stop. Call 4
    // is false because take_stream_stopped() cleared the flag when it reported it.
    const bool expected[] = {false, false, false, true, false};
    for (std::size_t call = 0; call < std::size(expected); ++call) {
        (void)client.call("GetVersion");
        EXPECT_EQ(client.take_stream_stopped(), expected[call]) << call;
    }
    client.close();
    (void)server.finish();
}

TEST(ObsClient, SendsTheAuthenticationString) {
    WsTestServer server([](ServerSide& side) {
        side.send(hello_locked);
        if (side.receive()) {
            side.send(identified);
        }
    });
    OBSClient client("127.0.0.1", server.port(), doc_password);
    client.connect();
    client.close();
    const auto sent = server.finish();
    // Only the identify message: the client sends nothing before it, and no request follows.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(json::parse(sent[0])["d"]["authentication"], doc_answer);
}

// One way for connect() to fail. `auth_error` says whether AuthError or another runtime_error is
// due, and `messages_sent` how far the client got: 0 when it gave up at the greeting, 1 when it
// had sent its identify.
struct ConnectCase {
    const char* label;
    std::string password;
    WsTestServer::Script script;
    std::string message;
    bool auth_error;
    std::size_t messages_sent;
};

// GoogleTest finds this by the type's namespace and prints the label; without it a failure would
// show the raw bytes of the row.
void PrintTo(const ConnectCase& row, std::ostream* os) {
    *os << row.label;
}

class ObsConnectFails : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ObsConnectFails, WithItsOwnText) {
    const ConnectCase& row = GetParam();
    WsTestServer server(row.script);
    // The 2 s time-out is passed so that a script that goes quiet cannot hold the test for long.
    OBSClient client("127.0.0.1", server.port(), row.password, 2s);
    // The AuthError handler stands first, so a password failure is not taken by the more general
    // one below it.
    try {
        client.connect();
        ADD_FAILURE() << "connected";
    } catch (const AuthError& error) {
        EXPECT_TRUE(row.auth_error);
        EXPECT_EQ(error.what(), row.message);
    } catch (const std::runtime_error& error) {
        EXPECT_FALSE(row.auth_error);
        EXPECT_EQ(error.what(), row.message);
    }
    EXPECT_FALSE(client.connected());
    // Counting the messages shows at which step the client stopped; the empty failure text shows
    // that the script itself ran without trouble.
    EXPECT_EQ(server.finish().size(), row.messages_sent);
    EXPECT_EQ(server.failure(), "");
}

// After the identify, anything but the "identified" message counts as a rejected password: a
// close, another op or a text that is no JSON. Before it, a greeting whose op is not 0, or that
// has no op, means the server is not v5, which is no password error.
INSTANTIATE_TEST_SUITE_P(
    Table, ObsConnectFails,
    ::testing::Values(
        ConnectCase{"no_password", "", [](ServerSide& side) { side.send(hello_locked); },
                    "OBS websocket needs a password", true, 0},
        ConnectCase{"closed_after_identify", "wrong",
                    [](ServerSide& side) {
                        side.send(hello_locked);
                        (void)side.receive();
                        // The close code and reason both appear in the expected message, so the
                        // user sees what the server said.
                        side.close(4009, "Authentication failed.");
                    },
                    "OBS rejected the password (the server closed the connection (4009 "
                    "Authentication failed.))",
                    true, 1},
        ConnectCase{"other_answer", "wrong",
                    [](ServerSide& side) {
                        side.send(hello_locked);
                        (void)side.receive();
                        side.send(R"({"op": 5, "d": {}})");
                    },
                    "OBS rejected the password", true, 1},
        ConnectCase{"garbage_answer", "pw",
                    [](ServerSide& side) {
                        // This greeting asks for no password, yet the unreadable answer is still
                        // reported as a rejection.
                        side.send(hello_open);
                        (void)side.receive();
                        side.send("<html>");
                    },
                    "OBS rejected the password (the answer was not JSON)", true, 1},
        ConnectCase{"not_v5", "pw", [](ServerSide& side) { side.send(R"({"op": 7, "d": {}})"); },
                    "not an obs-websocket v5 server", false, 0},
        ConnectCase{"v4_style", "pw", [](ServerSide& side) { side.send(R"({"message-id": "1"})"); },
                    "not an obs-websocket v5 server", false, 0}),
    kestrune::testing::RowLabel{});

TEST(ObsClient, FailedRequestsRaiseAndLeaveTheConnectionUsable) {
    // `count` belongs to the lambda, hence `mutable`; it picks the answer by the request's place
    // in the test, so the calls below must keep the order of the cases.
    WsTestServer server(obs_like([count = 0](ServerSide& side, const std::string& id) mutable {
        switch (count++) {
        case 0:
            // The comment ends in two spaces, which the expected error text does not have: the
            // client trims it.
            side.send(response(id, R"({"result": false, "code": 500, "comment": "active  "})", ""));
            break;
        case 1:
            side.send(response(id, R"({"result": false, "code": 604})", ""));
            break;
        case 2:
            // An answer without requestStatus counts as failed, and the error then carries no
            // code.
            side.send(R"({"op": 7, "d": {"requestId": ")" + id + R"("}})");
            break;
        case 3:
            // A result of true is enough for success, even without a code; null responseData
            // becomes an empty object, just as absent responseData does in the default case.
            side.send(response(id, R"({"result": true})", R"(, "responseData": null)"));
            break;
        default:
            side.send(response(id, R"({"result": true, "code": 100})", ""));
        }
    }));
    OBSClient client("127.0.0.1", server.port());
    client.connect();
    try {
        client.call("StartReplayBuffer");
        ADD_FAILURE() << "no error";
    } catch (const OBSError& error) {
        EXPECT_EQ(error.code(), 500);
        EXPECT_EQ(error.request_type(), "StartReplayBuffer");
        EXPECT_STREQ(error.what(), "StartReplayBuffer failed (500) active");
    }
    try {
        client.call("SaveReplayBuffer");
        ADD_FAILURE() << "no error";
    } catch (const OBSError& error) {
        EXPECT_STREQ(error.what(), "SaveReplayBuffer failed (604)");
    }
    try {
        client.call("GetVersion");
        ADD_FAILURE() << "no error";
    } catch (const OBSError& error) {
        EXPECT_FALSE(error.code().has_value());
        EXPECT_STREQ(error.what(), "GetVersion failed (no code)");
    }
    // These calls use the same connection as the three failures, so a failed request must not
    // close it.
    EXPECT_EQ(client.call("GetLastReplayBufferReplay"), json::object());
    EXPECT_EQ(client.call("GetVersion"), json::object());
}

TEST(ObsClient, SilentServerTimesOutAsTransportError) {
    // The script reads each request and sends nothing back, so only the client's 300 ms can end
    // the wait.
    WsTestServer server(obs_like([](ServerSide&, const std::string&) {}));
    OBSClient client("127.0.0.1", server.port(), "", 300ms);
    client.connect();
    EXPECT_THROW(client.call("GetVersion"), TimeoutError);
    // The first call must throw TimeoutError itself; here any TransportError will do, and after
    // close() a call must still throw and not wait or connect again.
    EXPECT_THROW(client.call("GetVersion"), TransportError);
    client.close();
    EXPECT_THROW(client.call("GetVersion"), TransportError);
}

// An OBS that never answers but keeps sending events: each event restarts
// the wait for the next message, so only the request's own deadline ends it.
TEST(ObsClient, EventsWithoutAnAnswerEndAtTheRequestsDeadline) {
    WsTestServer server(obs_like([](ServerSide& side, const std::string&) {
        // For longer than the time-out, so only the deadline can end the wait;
        // it stops once the client has gone.
        for (int event = 0; event < 100; ++event) {
            // Sending throws once the client has dropped the connection; returning then ends the
            // events early.
            try {
                side.send(R"({"op": 5, "d": {"eventType": "StudioModeStateChanged"}})");
            } catch (const std::exception&) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    }));
    // The client waits up to 1000 ms for one message and 1500 ms for the whole request. With an
    // event about every 100 ms the first limit is never reached, so the second must end the call
    // after some 15 events.
    OBSClient client("127.0.0.1", server.port(), "", 1000ms, {}, 1500ms);
    client.connect();
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)client.call("GetReplayBufferStatus");
        ADD_FAILURE() << "answered";
    } catch (const TimeoutError& error) {
        // The text names 1500 ms, which shows that the request's deadline ended the call and not
        // the 1000 ms wait.
        EXPECT_STREQ(error.what(), ("GetReplayBufferStatus got no answer from " + client.url() +
                                    " within 1500 ms")
                                       .c_str());
    }
    // The deadline and the goodbye; the events alone would last 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Dropped, so the owner's next pass connects again, and the lock is free.
    EXPECT_FALSE(client.connected());
    EXPECT_THROW(client.call("GetVersion"), TransportError);
}

TEST(ObsClient, RefusedConnectionIsTheTransportsError) {
    OBSClient client("127.0.0.1", kestrune::testing::free_port());
    try {
        client.connect();
        ADD_FAILURE() << "connected";
    } catch (const TransportError& error) {
        // The kind lets a caller tell a refused connection from a time-out without reading the
        // message.
        EXPECT_EQ(kestrune::kind_text(error.kind()), "refused");
    }
    EXPECT_FALSE(client.connected());
}

} // namespace
} // namespace kestrune::obsws
