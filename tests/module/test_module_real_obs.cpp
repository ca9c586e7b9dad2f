// The Qt 5 build of the module in a real OBS Studio 29 under Xvfb, installed
// with its helper by the README's command, and the local reference service.
// One OBS serves every case; they run in the order written, the last one
// shuts OBS down while a helper run is still under way.
#include "files.hpp"
#include "module_in_obs.hpp"
#include "obsws/obs_client.hpp"

#include <gtest/gtest.h>
#include <iostream>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::run_command;

testing::ModuleInObs* obs = nullptr;

class ObsWithModule : public ::testing::Environment {
  public:
    void SetUp() override {
        // As an installed module finds it: no KESTRUNE_HELPER.
        obs = new testing::ModuleInObs({.serviceArgs = {}, .helperFromBuild = false, .helper = {}});
        obs->bindClipHotkey();
        obs->install({KESTRUNE_INSTALL_SCRIPT, KESTRUNE_MODULE_QT5_BUILD});
        obs->start();
    }

    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            std::cout << obs->diagnostics() << std::endl;
        }
        delete obs;
        obs = nullptr;
    }
};

TEST(ModuleInObs, InstallsWhereObsLooksForUserPlugins) {
    const fs::path plugin = obs->home() / ".config/obs-studio/plugins/kestrune";
    EXPECT_TRUE(fs::is_regular_file(plugin / "bin/64bit/kestrune.so"));
    EXPECT_TRUE(fs::is_regular_file(plugin / "data/locale/en-US.ini"));
    const fs::path helper = plugin / "data/helper/Kestrune";
    ASSERT_TRUE(fs::is_regular_file(helper));
    EXPECT_NE(fs::status(helper).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(ModuleInObs, LoadsAndRegistersTheVendor) {
    const std::string log = obs->logText();
    // libobs finds the installed helper in the module's data folder.
    const auto loaded =
        obs->waitForModuleLine("Kestrune loaded (version 1.0.6), helper: ", 1s, true);
    ASSERT_TRUE(loaded) << log;
    EXPECT_EQ(fs::weakly_canonical(loaded->substr(loaded->find(": ") + 2)),
              fs::weakly_canonical(obs->pluginFolder() / "data/helper/Kestrune"));
    EXPECT_NE(log.find("[kestrune] obs-websocket vendor \"Kestrune\" registered (ClipThat, "
                       "GetStatus, GetDockLayout)"),
              std::string::npos);
    // The locale file is found; a missing one makes OBS complain.
    EXPECT_EQ(log.find("Failed to load 'en-US' text for module: 'kestrune"), std::string::npos);
}

TEST(ModuleInObs, TheClipHotkeyIsAnObsHotkey) {
    const json hotkeys = obs->connect()->call("GetHotkeyList").value("hotkeys", json());
    ASSERT_TRUE(hotkeys.is_array());
    EXPECT_NE(std::find(hotkeys.begin(), hotkeys.end(), "kestrune.clip_that"), hotkeys.end())
        << hotkeys.dump();
}

TEST(ModuleInObs, VendorRequestsAnswer) {
    const auto client = obs->connect();
    EXPECT_EQ(obs->vendorRequest(*client, "GetStatus"),
              nlohmann::json::parse(R"({"version": "1.0.6", "dock": true,
                                     "replay_buffer_active": false, "hotkey": "Ctrl+Shift+F9"})"));
    EXPECT_EQ(obs->vendorRequest(*client, "ClipThat"),
              nlohmann::json::parse(R"({"ok": true, "replay_buffer_active": false})"));
}

TEST(ModuleInObs, TheDockRunsTheHelperForItsStatus) {
    const fs::path helperLog = obs->helperLog();
    EXPECT_TRUE(eventually([&] {
        return read_text(helperLog).find(" run --status\n") != std::string::npos;
    })) << read_text(helperLog);
    EXPECT_TRUE(obs->waitForModuleLine(
        "status: Not connected. Click Connect account (one click in your browser)."));
}

// "ClipThat" above found the computer not linked and started linking: the
// helper's page is opened in the browser and the dock waits for it.
TEST(ModuleInObs, ClipThatWhileNotLinkedOpensTheLinkPage) {
    EXPECT_TRUE(obs->waitForModuleLine("status: Finish in your browser (code ", 30s, true));
    const auto urls = obs->openedUrls();
    ASSERT_EQ(urls.size(), 1U);
    EXPECT_EQ(urls[0].rfind(obs->service().url() + "/device", 0), 0U) << urls[0];
}

TEST(ModuleInObs, TheDockShowsItselfOnTheFirstStart) {
    // OBS keeps a new dock hidden in its Docks menu; Kestrune's first start
    // shows it, floating as a window of its own titled "Kestrune", and notes
    // that it did, so a dock the streamer closes stays closed.
    EXPECT_TRUE(testing::eventually([] {
        return obs->onDisplay({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"})
                   .exit_code == 0;
    })) << "the dock did not show by itself";
    const nlohmann::json settings =
        nlohmann::json::parse(read_text(obs->obsDir() / "plugin_config/kestrune/settings.json"));
    EXPECT_EQ(settings.value("dock_introduced", false), true) << settings.dump();
    EXPECT_FALSE(obs->dockWindow().empty());
    const fs::path shot = fs::path(KESTRUNE_ARTIFACT_DIR) / "obs-with-kestrune-dock.png";
    fs::create_directories(shot.parent_path());
    fs::remove(shot);
    const auto taken = obs->onDisplay({"import", "-window", "root", shot.string()});
    EXPECT_EQ(taken.exit_code, 0) << taken.output;
    EXPECT_GT(fs::file_size(shot), 0U);
    std::cout << "screenshot: " << shot.string() << std::endl;
}

TEST(ModuleInObs, QuitsCleanlyWhileAHelperRunsAndKeepsTheDock) {
    // The linking helper waits for an approval that never comes.
    const std::string helper = (obs->pluginFolder() / "data/helper/Kestrune").string();
    ASSERT_FALSE(testing::processesOf(helper).empty());
    obs->stop();
    EXPECT_EQ(obs->obsExitCode(), 0);
    EXPECT_TRUE(testing::processesOf(helper).empty()) << "a helper outlived OBS";
    const std::string log = obs->logText();
    const auto shutdown = log.find("==== Shutting down");
    ASSERT_NE(shutdown, std::string::npos) << log;
    // OBS's last words come after every module is unloaded and freed.
    EXPECT_NE(log.find("Number of memory leaks", shutdown), std::string::npos);
    const std::string output = obs->obsOutput();
    for (const char* crash : {"Segmentation fault", "Aborted", "crash"}) {
        EXPECT_EQ(output.find(crash), std::string::npos) << crash;
    }
    // The binding went back into the scene collection on exit.
    const nlohmann::json saved = nlohmann::json::parse(read_text(obs->sceneCollection()));
    EXPECT_EQ(saved["modules"]["kestrune_hotkey"],
              nlohmann::json::parse(R"([{"shift": true, "control": true, "key": "OBS_KEY_F9"}])"))
        << saved["modules"].dump();
    // OBS saved its window layout with the dock under its object name.
    const std::string ini = read_text(obs->obsDir() / "global.ini");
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
