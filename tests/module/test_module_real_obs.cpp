// The Qt 5 build of the module in a real OBS Studio 29 under Xvfb, with the
// real helper and the local reference service. One OBS serves every case;
// they run in the order written, the last one shuts OBS down.
#include "files.hpp"
#include "kestrune/json_text.hpp"
#include "obs_harness.hpp"
#include "obsconfig/websocket_config.hpp"
#include "obsws/obs_client.hpp"
#include "ref_service.hpp"
#include "run_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::run_command;

struct RunningObs {
    testing::RefService service;
    testing::ObsHarness harness;
    int port = testing::unused_port();
    std::string password;
    fs::path home;
    std::string display;
};
RunningObs* obs = nullptr;

fs::path newestObsLog() {
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(obs->harness.obs_dir() / "logs")) {
        if (newest.empty() || entry.last_write_time() > fs::last_write_time(newest)) {
            newest = entry.path();
        }
    }
    return newest;
}

// Asks again every 100 ms until `done` holds or 30 s have passed.
template <typename Check> bool eventually(Check done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

testing::CommandResult onDisplay(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "DISPLAY=" + obs->display});
    return run_command(args);
}

fs::path sceneCollection() {
    return obs->harness.obs_dir() / "basic/scenes/Kestrune.json";
}

// The scene collection carries a binding for the clip hotkey, as OBS saves it
// in the data it hands to the module.
void bindInSceneCollection() {
    nlohmann::json scenes = nlohmann::json::parse(read_text(sceneCollection()));
    scenes["modules"]["kestrune_hotkey"] = nlohmann::json::parse(
        R"([{"shift": true, "control": true, "alt": false, "command": false, "key": "OBS_KEY_F9"}])");
    std::ofstream(sceneCollection()) << scenes.dump(4);
}

class ObsWithModule : public ::testing::Environment {
  public:
    void SetUp() override {
        obs = new RunningObs();
        obs->home = obs->harness.root() / "home";
        setenv("KESTRUNE_HELPER", KESTRUNE_HELPER_BINARY, 1);
        setenv("KESTRUNE_API", obs->service.url().c_str(), 1);
        obs->password =
            obsconfig::enable_websocket(obs->harness.obs_dir(), std::nullopt, obs->port).password;
        bindInSceneCollection();
        // The module's own install rule, into the isolated OBS home.
        const auto installed =
            run_command({"env", "HOME=" + obs->home.string(), KESTRUNE_CMAKE, "--install",
                         KESTRUNE_MODULE_QT5_BUILD, "--component", "kestrune_obs_module"});
        ASSERT_EQ(installed.exit_code, 0) << installed.output;
        obs->harness.start(obs->port);
        obs->display = ":" + read_text(obs->harness.root() / "display");
        obs->display.erase(std::remove(obs->display.begin(), obs->display.end(), '\n'),
                           obs->display.end());
    }

    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            std::cout << obs->harness.log() << std::endl;
        }
        delete obs;
        obs = nullptr;
    }
};

std::unique_ptr<obsws::OBSClient> connected() {
    auto client = std::make_unique<obsws::OBSClient>("127.0.0.1", obs->port, obs->password);
    client->connect();
    return client;
}

// The reply's fields, compared without their order (obs-websocket sorts them).
nlohmann::json vendorRequest(obsws::OBSClient& client, const std::string& type) {
    // No "requestData": the requests read none, and obs-websocket refuses an empty one.
    const json reply =
        client.call("CallVendorRequest", {{"vendorName", "Kestrune"}, {"requestType", type}});
    EXPECT_EQ(reply.value("vendorName", ""), "Kestrune");
    EXPECT_EQ(reply.value("requestType", ""), type);
    return nlohmann::json::parse(reply.value("responseData", json::object()).dump());
}

TEST(ModuleInObs, InstallsWhereObsLooksForUserPlugins) {
    const fs::path plugin = obs->home / ".config/obs-studio/plugins/kestrune";
    EXPECT_TRUE(fs::is_regular_file(plugin / "bin/64bit/kestrune.so"));
    EXPECT_TRUE(fs::is_regular_file(plugin / "data/locale/en-US.ini"));
}

TEST(ModuleInObs, LoadsAndRegistersTheVendor) {
    const std::string log = read_text(newestObsLog());
    EXPECT_NE(log.find(std::string("[kestrune] Kestrune loaded (version 1.0.6), helper: ") +
                       KESTRUNE_HELPER_BINARY + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[kestrune] obs-websocket vendor \"Kestrune\" registered (ClipThat, "
                       "GetStatus)"),
              std::string::npos);
    // The locale file is found; a missing one makes OBS complain.
    EXPECT_EQ(log.find("Failed to load 'en-US' text for module: 'kestrune"), std::string::npos);
}

TEST(ModuleInObs, TheClipHotkeyIsAnObsHotkey) {
    const json hotkeys = connected()->call("GetHotkeyList").value("hotkeys", json());
    ASSERT_TRUE(hotkeys.is_array());
    EXPECT_NE(std::find(hotkeys.begin(), hotkeys.end(), "kestrune.clip_that"), hotkeys.end())
        << hotkeys.dump();
}

TEST(ModuleInObs, VendorRequestsAnswer) {
    const auto client = connected();
    EXPECT_EQ(vendorRequest(*client, "GetStatus"),
              nlohmann::json::parse(R"({"version": "1.0.6", "dock": true,
                                     "replay_buffer_active": false, "hotkey": "Ctrl+Shift+F9"})"));
    EXPECT_EQ(vendorRequest(*client, "ClipThat"),
              nlohmann::json::parse(R"({"ok": true, "replay_buffer_active": false})"));
}

TEST(ModuleInObs, TheDockRunsTheHelperForItsStatus) {
    const fs::path helperLog = obs->home / ".config/Kestrune/logs/helper.log";
    EXPECT_TRUE(eventually([&] {
        return read_text(helperLog).find(" run --status\n") != std::string::npos;
    })) << read_text(helperLog);
}

TEST(ModuleInObs, TheDockOpensFromTheDocksMenu) {
    // A new dock waits, hidden, in OBS's Docks menu; ours is its last entry.
    const auto main = onDisplay({"xdotool", "search", "--name", "^OBS 29"});
    ASSERT_EQ(main.exit_code, 0) << main.output;
    const std::string window = main.output.substr(0, main.output.find('\n'));
    for (const char* key : {"alt+d", "Up", "Return"}) {
        ASSERT_EQ(onDisplay({"xdotool", "key", "--window", window, key}).exit_code, 0) << key;
        std::this_thread::sleep_for(300ms);
    }
    // Floating, the dock is a window of its own, titled "Kestrune".
    EXPECT_TRUE(eventually([] {
        return onDisplay({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"})
                   .exit_code == 0;
    }));
    const fs::path shot = fs::path(KESTRUNE_ARTIFACT_DIR) / "obs-with-kestrune-dock.png";
    fs::create_directories(shot.parent_path());
    fs::remove(shot);
    const auto taken = onDisplay({"import", "-window", "root", shot.string()});
    EXPECT_EQ(taken.exit_code, 0) << taken.output;
    EXPECT_GT(fs::file_size(shot), 0U);
    std::cout << "screenshot: " << shot.string() << std::endl;
}

TEST(ModuleInObs, UnloadsCleanlyAndOBSKeepsTheDock) {
    obs->harness.stop();
    const std::string log = read_text(newestObsLog());
    const auto shutdown = log.find("==== Shutting down");
    ASSERT_NE(shutdown, std::string::npos) << log;
    // OBS's last words come after every module is unloaded and freed.
    EXPECT_NE(log.find("Number of memory leaks", shutdown), std::string::npos);
    const std::string output = read_text(obs->harness.root() / "obs.out");
    for (const char* crash : {"Segmentation fault", "Aborted", "crash"}) {
        EXPECT_EQ(output.find(crash), std::string::npos) << crash;
    }
    // The binding went back into the scene collection on exit.
    const nlohmann::json saved = nlohmann::json::parse(read_text(sceneCollection()));
    EXPECT_EQ(saved["modules"]["kestrune_hotkey"],
              nlohmann::json::parse(R"([{"shift": true, "control": true, "key": "OBS_KEY_F9"}])"))
        << saved["modules"].dump();
    // OBS saved its window layout with the dock under its object name.
    const std::string ini = read_text(obs->harness.obs_dir() / "global.ini");
    const auto key = ini.find("\nDockState=");
    ASSERT_NE(key, std::string::npos);
    const auto start = key + 11;
    const std::string encoded = ini.substr(start, ini.find('\n', start) - start);
    const auto decoded = run_command({"sh", "-c", "printf %s '" + encoded + "' | base64 -d"});
    ASSERT_EQ(decoded.exit_code, 0);
    const std::string name{'\0', 'k', '\0', 'e', '\0', 's', '\0', 't',
                           '\0', 'r', '\0', 'u', '\0', 'n', '\0', 'e'};
    EXPECT_NE(decoded.output.find(name), std::string::npos);
}

} // namespace
} // namespace kestrune

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrune::ObsWithModule());
    return RUN_ALL_TESTS();
}
