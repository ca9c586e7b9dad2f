// Binding the clip hotkey from the dock in a real OBS Studio 29 under Xvfb:
// the keys pressed with xdotool, the copy in settings.json, OBS's own copy in
// the scene collection, the binding after a restart, and the Replay Buffer
// saved by pressing it.
#include "files.hpp"
#include "kestrune/storage.hpp"
#include "module_in_obs.hpp"
#include "obsws/obs_client.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;

class HotkeyInObs : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            if (obs.running()) {
                screenshot("failed.png");
            }
            std::cout << obs.diagnostics() << std::endl;
        }
    }

    fs::path settingsFile() const { return obs.obsDir() / "plugin_config/kestrune/settings.json"; }

    nlohmann::json savedSettings() const {
        return nlohmann::json::parse(read_text(settingsFile()), nullptr, false);
    }

    void run(const std::vector<std::string>& args) {
        const auto result = obs.onDisplay(args);
        ASSERT_EQ(result.exit_code, 0) << args[1] << ": " << result.output;
        // Each step gets its own moment: OBS and Qt see them one by one.
        std::this_thread::sleep_for(400ms);
    }

    void screenshot(const std::string& name) {
        const fs::path shot = fs::path(KESTRUNE_ARTIFACT_DIR) / "hotkey" / name;
        fs::create_directories(shot.parent_path());
        (void)obs.onDisplay({"import", "-window", "root", shot.string()});
        std::cout << "screenshot: " << shot.string() << std::endl;
    }

    std::string hotkeyInStatus() {
        return obs.vendorRequest(*obs.connect(), "GetStatus").value("hotkey", std::string());
    }

    // OBS 29 creates its Replay Buffer only when the profile has it on at start.
    void enableReplayBufferInProfile() {
        std::string ini = read_text(obs.profileIni());
        for (auto at = ini.find("RecRB=false"); at != std::string::npos;
             at = ini.find("RecRB=false")) {
            ini.replace(at, 11, "RecRB=true");
        }
        std::ofstream(obs.profileIni()) << ini;
    }

    // The helper OBS starts then finds a linked device.
    void linkDevice() {
        const nlohmann::json record = obs.service().create_device();
        const fs::path file = obs.home() / ".config/Kestrune/device.json";
        fs::create_directories(file.parent_path());
        TokenStore(file).save(json::parse(record.dump()));
    }

    testing::ModuleInObs obs;
};

TEST_F(HotkeyInObs, BoundFromTheDockSavedByObsAndActiveAfterARestart) {
    enableReplayBufferInProfile();
    obs.install();
    obs.start();
    EXPECT_EQ(hotkeyInStatus(), "");

    const std::string dock = obs.dockWindow();
    ASSERT_FALSE(dock.empty());
    // Large enough for the screenshots to show the whole section.
    run({"xdotool", "windowsize", "--sync", dock, "640", "700"});
    run({"xdotool", "windowmove", "--sync", dock, "0", "0"});
    run({"xdotool", "windowfocus", "--sync", dock});
    // Reached from the keyboard, which needs no widget's place on the screen.
    // From a window without focus, Tab goes to "Connect account" ("Clip that"
    // waits, disabled, for a linked account), the clip length, the two first
    // section toggles; once this section is open, to "Use Ctrl+Shift+C" and
    // "Set hotkey".
    run({"xdotool", "key", "--delay", "250", "--window", dock, "Tab", "Tab", "Tab", "Tab", "space",
         "Tab", "Tab", "space"});
    // Real key events (XTEST), as a user's keyboard gives them, once the
    // button has taken the keyboard.
    std::this_thread::sleep_for(1s);
    run({"xdotool", "key", "ctrl+shift+k"});

    ASSERT_TRUE(eventually([&] { return savedSettings().contains("hotkey"); }, 10s))
        << read_text(settingsFile());
    EXPECT_EQ(savedSettings()["hotkey"], nlohmann::json::parse(R"([{"shift": true,
              "control": true, "alt": false, "command": false, "key": "OBS_KEY_K"}])"));
    EXPECT_EQ(savedSettings()["hotkey_offered"], true);
    EXPECT_EQ(hotkeyInStatus(), "Ctrl+Shift+K");
    screenshot("bound.png");

    obs.stop();
    const nlohmann::json scenes = nlohmann::json::parse(read_text(obs.sceneCollection()));
    EXPECT_EQ(scenes["modules"]["kestrune_hotkey"],
              nlohmann::json::parse(R"([{"shift": true, "control": true, "key": "OBS_KEY_K"}])"))
        << scenes["modules"].dump();

    // Without the module's copy, the binding after the restart is OBS's own.
    fs::remove(settingsFile());
    linkDevice();
    obs.start();
    EXPECT_EQ(hotkeyInStatus(), "Ctrl+Shift+K");

    // Linked, the dock switches the Replay Buffer on by itself.
    const auto client = obs.connect();
    ASSERT_TRUE(eventually(
        [&] { return client->call("GetReplayBufferStatus").value("outputActive", false); }));
    ASSERT_TRUE(
        obs.waitForModuleLine("status: Ready. Press Clip that or your Kestrune hotkey.", 30s))
        << obs.logText();
    const auto lastReplay = [&client]() -> std::string {
        try {
            return client->call("GetLastReplayBufferReplay").value("savedReplayPath", "");
        } catch (const std::exception&) {
            return {}; // OBS answers with an error before its first save
        }
    };
    ASSERT_EQ(lastReplay(), "");
    // Held for a moment: OBS's hotkey thread looks at the keyboard's state.
    ASSERT_EQ(obs.onDisplay({"xdotool", "keydown", "ctrl+shift+k"}).exit_code, 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(obs.onDisplay({"xdotool", "keyup", "ctrl+shift+k"}).exit_code, 0);
    EXPECT_TRUE(obs.waitForModuleLine("status: Saving the last ", 10s, true)) << obs.logText();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string replay = lastReplay();
            return !replay.empty() && fs::exists(replay);
        },
        20s))
        << "the hotkey saved no replay";
}

} // namespace
} // namespace kestrune
