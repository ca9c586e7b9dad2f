// The OBS side of the tray against a real OBS Studio 29: its websocket
// configuration files and the obs-websocket client. One OBS serves the whole
// program; the cases run in the order written, since a profile change and
// the files OBS writes on exit need OBS stopped and started again.
#include "kestrune/errors.hpp"
#include "obs_harness.hpp"
#include "obsconfig/ini.hpp"
#include "obsconfig/obs_process.hpp"
#include "obsconfig/text_file.hpp"
#include "obsconfig/websocket_config.hpp"
#include "obsws/obs_client.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using obsconfig::EnableResult;
using obsws::AuthError;
using obsws::OBSClient;
using obsws::OBSError;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The OBS every case talks to, with the websocket switched on by our own
// code before OBS ever ran.
struct Obs {
    testing::ObsHarness harness;
    int port = testing::unused_port();
    EnableResult enabled;
};
Obs* obs = nullptr;

class ObsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        obs = new Obs();
        obs->enabled = obsconfig::enable_websocket(obs->harness.obs_dir(), std::nullopt, obs->port);
        obs->harness.start(obs->port);
    }

    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            std::cout << obs->harness.log() << std::endl;
        }
        delete obs;
        obs = nullptr;
    }
};

std::unique_ptr<OBSClient> connected(const std::string& password) {
    auto client = std::make_unique<OBSClient>("127.0.0.1", obs->port, password);
    client->connect();
    return client;
}

json profile(const std::string& category, const std::string& name, const std::string& value) {
    return {{"parameterCategory", category}, {"parameterName", name}, {"parameterValue", value}};
}

int failure_code(OBSClient& client, const std::string& request) {
    try {
        (void)client.call(request);
    } catch (const OBSError& error) {
        return error.code().value_or(-1);
    }
    return 0;
}

// Asks again every 100 ms until `done` holds or 20 s have passed.
template <typename Check> bool eventually(Check done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

TEST(RealObs, FreshFolderIsSwitchedOnInGlobalIni) {
    EXPECT_TRUE(obs->enabled.changed);
    EXPECT_EQ(obs->enabled.port, obs->port);
    EXPECT_EQ(obs->enabled.password.size(), 20U);
    // A fresh OBS 29 folder has global.ini and no plugin_config yet.
    EXPECT_EQ(obs->enabled.files, std::vector<fs::path>{obs->harness.obs_dir() / "global.ini"});
    EXPECT_TRUE(obsconfig::obs_running());
}

TEST(RealObs, AcceptsTheGeneratedPassword) {
    const auto client = connected(obs->enabled.password);
    EXPECT_EQ(client->server_version().substr(0, 2), "5.");
    const json version = client->call("GetVersion");
    EXPECT_EQ(version.value("obsVersion", "").substr(0, 3), "29.");
}

TEST(RealObs, RejectsAWrongPassword) {
    OBSClient client("127.0.0.1", obs->port, "not-" + obs->enabled.password);
    try {
        client.connect();
        ADD_FAILURE() << "connected with a wrong password";
    } catch (const AuthError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("OBS rejected the password", 0), 0U)
            << error.what();
    }
    EXPECT_FALSE(client.connected());
}

TEST(RealObs, NamesAMissingPassword) {
    OBSClient client("127.0.0.1", obs->port);
    try {
        client.connect();
        ADD_FAILURE() << "connected without a password";
    } catch (const AuthError& error) {
        EXPECT_STREQ(error.what(), "OBS websocket needs a password");
    }
}

TEST(RealObs, ProfileChangeWhileRunningWaitsForARestart) {
    const auto client = connected(obs->enabled.password);
    // With the Replay Buffer off in the profile at start-up, OBS 29 has no
    // Replay Buffer output at all: even the status request fails.
    EXPECT_EQ(failure_code(*client, "GetReplayBufferStatus"), 604);
    for (const char* section : {"SimpleOutput", "AdvOut"}) {
        EXPECT_EQ(client->call("SetProfileParameter", profile(section, "RecRB", "true")),
                  json::object());
        EXPECT_EQ(client->call("SetProfileParameter", profile(section, "RecRBTime", "120")),
                  json::object());
    }
    const json stored = client->call(
        "GetProfileParameter", {{"parameterCategory", "SimpleOutput"}, {"parameterName", "RecRB"}});
    EXPECT_EQ(stored.value("parameterValue", ""), "true");
    // The new value is in the profile, but the output appears only after a restart.
    try {
        (void)client->call("StartReplayBuffer");
        ADD_FAILURE() << "the Replay Buffer started without a restart";
    } catch (const OBSError& error) {
        EXPECT_EQ(error.code(), 604);
        EXPECT_STREQ(error.what(),
                     "StartReplayBuffer failed (604) Replay buffer is not available.");
    }
}

TEST(RealObs, ReadsAndEnablesOnTheFilesObsWrote) {
    const fs::path global_ini = obs->harness.obs_dir() / "global.ini";
    const std::string ours = slurp(global_ini);
    obs->harness.stop();
    const std::string written = slurp(global_ini);
    // OBS writes global.ini back on exit, with keys of its own.
    EXPECT_NE(written, ours);
    EXPECT_TRUE(fs::exists(obs->harness.obs_dir() / "plugin_config"));

    const auto state = obsconfig::read_state(obs->harness.obs_dir());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->enabled);
    EXPECT_TRUE(state->auth);
    EXPECT_EQ(state->port, obs->port);
    EXPECT_EQ(state->password, obs->enabled.password);
    EXPECT_EQ(state->source, global_ini);
    EXPECT_FALSE(obsconfig::enable_websocket(obs->harness.obs_dir()).changed);

    // The user switches the server off in OBS; switching it on again keeps the
    // password and port, in global.ini only: OBS 29.0 never reads a
    // config.json, which would only go stale.
    const obsconfig::TextFile file = obsconfig::read_text_file(global_ini);
    obsconfig::write_text_file(
        global_ini,
        obsconfig::ini_set_section(file.text, "OBSWebSocket", {{"ServerEnabled", "false"}}),
        file.bom);
    const EnableResult again = obsconfig::enable_websocket(obs->harness.obs_dir());
    EXPECT_TRUE(again.changed);
    EXPECT_EQ(again.password, obs->enabled.password);
    EXPECT_EQ(again.port, obs->port);
    EXPECT_EQ(again.files, std::vector<fs::path>{global_ini});
    EXPECT_FALSE(
        fs::exists(obs->harness.obs_dir() / "plugin_config" / "obs-websocket" / "config.json"));

    obs->harness.start(obs->port);
    EXPECT_EQ(connected(again.password)->call("GetVersion").value("rpcVersion", 0), 1);
}

TEST(RealObs, ReplayBufferRoundTripAfterTheRestart) {
    const auto client = connected(obs->enabled.password);
    EXPECT_EQ(client->call("GetReplayBufferStatus"), json::parse(R"({"outputActive": false})"));
    for (const char* section : {"SimpleOutput", "AdvOut"}) {
        client->call("SetProfileParameter", profile(section, "RecRB", "true"));
        client->call("SetProfileParameter", profile(section, "RecRBTime", "120"));
    }
    EXPECT_EQ(client->call("StartReplayBuffer"), json::object());
    ASSERT_TRUE(eventually(
        [&] { return client->call("GetReplayBufferStatus").value("outputActive", false); }));
    // Starting it again is the protocol's "output already running".
    EXPECT_EQ(failure_code(*client, "StartReplayBuffer"), 500);

    std::this_thread::sleep_for(2s); // something in the buffer to save
    EXPECT_EQ(client->call("SaveReplayBuffer"), json::object());
    fs::path saved;
    ASSERT_TRUE(eventually([&] {
        saved = client->call("GetLastReplayBufferReplay").value("savedReplayPath", "");
        return !saved.empty() && fs::exists(saved) && fs::file_size(saved) > 0;
    })) << "last replay: "
        << saved;
    EXPECT_EQ(saved.parent_path(), obs->harness.recordings());
    client->call("StopReplayBuffer");
}

} // namespace
} // namespace kestrune

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrune::ObsEnvironment());
    return RUN_ALL_TESTS();
}
