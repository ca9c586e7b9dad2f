// The channel against Qt's own WebChannel implementation (meld-peer).
#include "kestrune/errors.hpp"
#include "kestrune/meld/channel.hpp"
#include "peer.hpp"
#include "temp_dir.hpp"
#include "test_names.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <ostream>

namespace {

namespace fs = std::filesystem;
using kestrune::json;
using kestrune::meld::MeldChannel;
using kestrune::meld::MeldError;

// Qt writes object keys in its own order; compare values, not key order.
nlohmann::json plain(const json& value) {
    // Goes through text because the two json types differ in how they keep their keys.
    return nlohmann::json::parse(value.dump());
}

class ChannelTest : public ::testing::Test {
  protected:
    ChannelTest() {
        fs::create_directories(clips());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a peer reads it. The peer copies bytes without looking at them, so filler will do for a
        // video.
        std::ofstream(source(), std::ios::binary) << std::string(4096, 'v');
    }
    fs::path clips() const { return dir_ / "clips"; }
    fs::path source() const { return dir_ / "source.mp4"; }

    kestrune::testing::TempDir dir_{"kestrune-meld-"};
};

TEST_F(ChannelTest, ConnectReadsTheMeldObjectsMethods) {
    meldtest::Peer peer(clips(), source());
    MeldChannel channel(peer.url());
    // connect() returns the channel itself, which the address comparison checks.
    EXPECT_EQ(&channel.connect(), &channel);

    const auto& methods = channel.methods();
    // Qt lists each method by its plain name first, so Qt picks the overload.
    EXPECT_EQ(methods.at("sendCommand"), "sendCommand");
    EXPECT_EQ(methods.at("sendCommandWithArgs"), "sendCommandWithArgs");
    EXPECT_TRUE(methods.contains("deleteLater")); // QObject's own slots are published too
    channel.close();
}

struct RecordCase {
    const char* label;
    double seconds;
    bool args_method; // the peer publishes sendCommandWithArgs
    const char* method;
    // Held as JSON text and parsed for the comparison, so spacing plays no part.
    const char* args; // what Meld's method receives as its arguments
};

class RecordClip : public ChannelTest, public ::testing::WithParamInterface<RecordCase> {};

// Follows one recording from end to end: the peer's answer, the call it printed and the file it
// wrote.
TEST_P(RecordClip, SendsTheCommandWithClampedSeconds) {
    const RecordCase& c = GetParam();
    // A single chunk after 50 ms finishes the clip quickly, since the test waits for the "wrote"
    // record.
    std::vector<std::string> options{"--chunks", "1", "--chunk-ms", "50"};
    if (!c.args_method) {
        options.emplace_back("--no-args-method");
    }
    meldtest::Peer peer(clips(), source(), options);
    MeldChannel channel(peer.url());
    channel.connect();
    EXPECT_EQ(channel.methods().contains("sendCommandWithArgs"), c.args_method);

    const json response = channel.record_clip(c.seconds);

    // One expected object serves both checks below, because the peer prints the same call that it
    // returns.
    const nlohmann::json call{{"call", c.method},
                              {"command", "meld.recordClip"},
                              {"args", nlohmann::json::parse(c.args)}};
    EXPECT_EQ(response["type"], 10);
    EXPECT_EQ(response["id"], 2); // init was 1
    EXPECT_EQ(plain(response["data"]), call) << response.dump();
    EXPECT_EQ(peer.wait_record("call"), call);
    // The peer really recorded: a clip file arrives in the folder.
    EXPECT_TRUE(fs::exists(peer.wait_record("wrote")["wrote"].get<std::string>()));
}

// The rows pin both ends of the range and the rounding: 120 becomes 90, -3 becomes 0, and 45.9 is
// cut to 45 rather than rounded to 46. In the last row the peer has no method that takes
// arguments, so the seconds never reach it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordClip,
    ::testing::Values(
        RecordCase{"over_the_limit_sends_90", 120, true, "sendCommandWithArgs", "[90]"},
        RecordCase{"within_the_limit", 45, true, "sendCommandWithArgs", "[45]"},
        RecordCase{"fraction_is_cut", 45.9, true, "sendCommandWithArgs", "[45]"},
        RecordCase{"negative_is_zero", -3, true, "sendCommandWithArgs", "[0]"},
        RecordCase{"without_args_method_sends_the_command_alone", 120, false, "sendCommand", "[]"}),
    kestrune::testing::RowLabel{});

TEST_F(ChannelTest, EveryRequestHasTheNextIdAndGetsItsOwnAnswer) {
    meldtest::Peer peer(clips(), source(), {"--chunks", "1"});
    MeldChannel channel(peer.url());
    channel.connect();
    // Ids start at 2 because connecting used 1. Each command carries its id in its text and the
    // peer echoes it, so an answer paired with the wrong request would show.
    for (int id = 2; id <= 4; ++id) {
        const json response =
            channel.invoke("sendCommand", json::array({"meld.ping" + std::to_string(id)}));
        EXPECT_EQ(response["id"], id);
        EXPECT_EQ(response["data"]["command"], "meld.ping" + std::to_string(id));
    }
}

TEST_F(ChannelTest, NoMeldObjectIsReported) {
    // The peer serves a working WebChannel, but publishes its object under another name, so
    // connecting fails at the lookup and not at the socket.
    meldtest::Peer peer(clips(), source(), {"--object-name", "studio"});
    MeldChannel channel(peer.url());
    try {
        channel.connect();
        FAIL() << "connected without a meld object";
    } catch (const MeldError& error) {
        EXPECT_STREQ(error.what(),
                     "Meld WebChannel has no 'meld' object (is the WebSocket Server enabled?)");
    }
}

// The refusal comes from the method list read on connecting. The next call getting id 2 shows that
// the refused one did not use up an id.
TEST_F(ChannelTest, UnknownMethodIsRefusedWithoutSending) {
    meldtest::Peer peer(clips(), source());
    MeldChannel channel(peer.url());
    channel.connect();
    try {
        channel.invoke("startStream", json::array());
        FAIL() << "invoked a method Meld does not have";
    } catch (const MeldError& error) {
        EXPECT_STREQ(error.what(), "Meld API has no method startStream");
    }
    // The channel is still good, and the refused call never reached Meld.
    EXPECT_EQ(channel.invoke("sendCommand", json::array({"meld.ping"}))["id"], 2);
    // Had the refused call reached the peer, its record would come first and carry another
    // command. Waiting here also makes sure the ping's record has arrived before the records are
    // counted.
    EXPECT_EQ(peer.wait_record("call")["command"], "meld.ping");
    EXPECT_EQ(peer.records("call").size(), 1U);
}

TEST_F(ChannelTest, SuppliedConnectorOpensTheSocket) {
    meldtest::Peer peer(clips(), source());
    std::vector<std::string> asked;
    // Names under .invalid never resolve, so connecting can succeed only through the supplied
    // function. It captures `asked` and `peer` by reference; both are declared before the channel
    // and outlive it.
    MeldChannel channel("ws://meld.invalid:1", [&](const std::string& url) {
        asked.push_back(url);
        return kestrune::connect_websocket(peer.url(), std::chrono::seconds(5));
    });
    channel.connect();
    EXPECT_EQ(asked, std::vector<std::string>{"ws://meld.invalid:1"});
    EXPECT_TRUE(channel.methods().contains("sendCommand"));
}

// The inner scope borrows a port the system handed out as free, then ends the peer, which leaves a
// valid address with no server behind it.
TEST_F(ChannelTest, NothingListeningIsTheTransportsError) {
    std::string port;
    {
        meldtest::Peer gone(clips(), source());
        port = gone.port();
    }
    MeldChannel channel("ws://127.0.0.1:" + port);
    EXPECT_THROW(channel.connect(), kestrune::TransportError);
}

} // namespace
