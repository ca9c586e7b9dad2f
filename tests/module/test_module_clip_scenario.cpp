// A streamer's first session with the module in a real OBS Studio 29: a fresh
// profile with the Replay Buffer off and a computer that is not linked. The
// first "ClipThat" links the computer through the service's page in headless
// Chromium; the dock switches the Replay Buffer on in the profile (OBS 29 needs
// a restart for it); after the restart the hotkey and "ClipThat" each make a
// Short; with uploads refused a clip is parked, and the next clip uploads both;
// a clip parked while the service is down becomes a Short without a press.
// The cases run in the order written, on one OBS home.
#include "files.hpp"
#include "module_in_obs.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::run_command;

testing::ModuleInObs* obs = nullptr;

class FirstSession : public ::testing::Environment {
  public:
    void SetUp() override {
        obs = new testing::ModuleInObs();
        obs->bindClipHotkey("OBS_KEY_F9");
        obs->install();
        obs->start();
    }

    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            std::cout << obs->diagnostics() << "\n==== helper log\n"
                      << read_text(obs->helperLog()) << std::endl;
        }
        delete obs;
        obs = nullptr;
    }
};

// The finished Shorts in the output tree.
std::set<std::string> shorts() {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(obs->outputTree() / "formatted", error)) {
        if (entry.path().extension() == ".mp4") {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

std::size_t filesIn(const std::string& folder, const std::string& extension) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(obs->outputTree() / folder, error)) {
        count += entry.path().extension() == extension ? 1 : 0;
    }
    return count;
}

std::string videoSize(const fs::path& file) {
    const auto probed =
        run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=width,height", "-of", "csv=p=0", file.string()});
    return probed.output.substr(0, probed.output.find('\n'));
}

bool replayBufferActive() {
    return obs->vendorRequest(*obs->connect(), "GetStatus").value("replay_buffer_active", false);
}

// Ini value of `key` in `[section]` of the profile.
std::string profileValue(const std::string& section, const std::string& key) {
    const std::string ini = read_text(obs->profileIni());
    const auto start = ini.find("[" + section + "]");
    if (start == std::string::npos) {
        return {};
    }
    const auto end = ini.find("\n[", start + 1);
    const std::string body = ini.substr(start, end == std::string::npos ? end : end - start);
    std::smatch match;
    if (std::regex_search(body, match, std::regex("\n" + key + "=([^\r\n]*)"))) {
        return match[1];
    }
    return {};
}

// One clip request, from wherever; waits for its outcome line and gives it.
// Presses are kept more than 3 s apart: closer ones are the same moment to
// the dock, which makes no second clip of it.
std::string clipOutcome(const std::function<void()>& press) {
    static std::optional<std::chrono::steady_clock::time_point> lastPress;
    if (lastPress) {
        std::this_thread::sleep_until(*lastPress + 3500ms);
    }
    lastPress = std::chrono::steady_clock::now();
    const std::size_t before = obs->moduleLines().size();
    press();
    EXPECT_TRUE(obs->waitForNewModuleLine("status: Saving the last 60 s", before, 20s));
    EXPECT_TRUE(
        obs->waitForNewModuleLine("status: Clip saved. Making your Short (about 1\xe2\x80\x93"
                                  "3 min)",
                                  before, 30s));
    std::optional<std::string> line;
    eventually(
        [&] {
            for (const char* outcome : {"status: Your Short is ready", "status: Offline: ",
                                        "status (error): Clip kept locally: "}) {
                if ((line = obs->waitForNewModuleLine(outcome, before, 1ms))) {
                    return true;
                }
            }
            return false;
        },
        180s);
    return line.value_or("no outcome");
}

// The Short's file name in "Your Short is ready: NAME (note)".
std::string shortName(const std::string& outcome) {
    std::string name = outcome.substr(outcome.find(": ", outcome.find("ready")) + 2);
    return name.substr(0, name.find(" ("));
}

void pressHotkey() {
    const std::string window = obs->mainWindow();
    ASSERT_FALSE(window.empty());
    // OBS reads the keyboard's state: hold the keys long enough to be seen.
    ASSERT_EQ(obs->onDisplay({"xdotool", "keydown", "ctrl+shift+F9"}).exit_code, 0);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(obs->onDisplay({"xdotool", "keyup", "ctrl+shift+F9"}).exit_code, 0);
}

void clipThatRequest() {
    EXPECT_EQ(obs->vendorRequest(*obs->connect(), "ClipThat").value("ok", false), true);
}

TEST(FirstSession, ClipThatLinksThisComputerThroughTheBrowser) {
    const fs::path driver = KESTRUNE_E2E_LINK_DIR;
    // Without the browser driver the code is approved through the service's
    // admin interface instead, so the rest of the session still runs.
    const bool browser = fs::exists(driver / "node_modules" / "playwright-core");
    ASSERT_TRUE(obs->waitForModuleLine(
        "status: Not connected. Click Connect account (one click in your browser)."));
    clipThatRequest();
    ASSERT_TRUE(obs->waitForModuleLine("status: Finish in your browser (code ", 30s, true));
    ASSERT_TRUE(eventually([] { return !obs->openedUrls().empty(); }));
    const std::string page = obs->openedUrls().front();
    EXPECT_EQ(page.rfind(obs->service().url() + "/device", 0), 0U) << page;

    if (browser) {
        const auto approved = run_command({"node", (driver / "approve.mjs").string(), page});
        ASSERT_EQ(approved.exit_code, 0) << approved.output;
    } else {
        std::cout << "playwright-core is not installed (npm ci in " << driver.string()
                  << "): approving through the admin interface" << std::endl;
        const nlohmann::json codes = obs->service().admin("GET", "/admin/codes")["codes"];
        ASSERT_TRUE(codes.is_array() && !codes.empty()) << codes.dump();
        obs->service().admin("POST", "/admin/approve",
                             {{"user_code", codes.back().value("user_code", "")}});
    }
    EXPECT_TRUE(obs->waitForModuleLine("status: Connected!", 30s));
    const std::string device = read_text(obs->home() / ".config/Kestrune/device.json");
    EXPECT_NE(device.find("\"device_token\""), std::string::npos) << device;
}

// The status run after linking finds the account linked and the Replay Buffer
// off: the profile gets it, and OBS 29 makes the Replay Buffer only when it
// starts with it on, so the dock asks for one restart.
TEST(FirstSession, TheReplayBufferIsSwitchedOnInTheProfile) {
    EXPECT_TRUE(obs->waitForModuleLine("enabled Replay Buffer (120 s) in the profile", 30s));
    for (const char* section : {"SimpleOutput", "AdvOut"}) {
        SCOPED_TRACE(section);
        EXPECT_EQ(profileValue(section, "RecRB"), "true");
        EXPECT_EQ(profileValue(section, "RecRBTime"), "120");
    }
    EXPECT_TRUE(obs->waitForModuleLine(
        "status (error): Replay Buffer is set up. Restart OBS once to turn it on.", 10s));
    EXPECT_FALSE(replayBufferActive());
}

TEST(FirstSession, AfterARestartTheReplayBufferRuns) {
    obs->stop();
    EXPECT_EQ(obs->obsExitCode(), 0);
    obs->start();
    EXPECT_TRUE(
        obs->waitForModuleLine("status: Ready. Press Clip that or your Kestrune hotkey.", 30s));
    EXPECT_TRUE(eventually(replayBufferActive));
    // A profile already set is left alone.
    EXPECT_FALSE(obs->waitForModuleLine("enabled Replay Buffer (120 s) in the profile", 1ms));
    // Some seconds of video for the first clip.
    std::this_thread::sleep_for(4s);
}

TEST(FirstSession, TheHotkeyMakesAShort) {
    const auto before = shorts();
    const std::string outcome = clipOutcome(pressHotkey);
    ASSERT_EQ(outcome.rfind("status: Your Short is ready: ", 0), 0U) << outcome;
    const std::string name = shortName(outcome);
    ASSERT_TRUE(fs::is_regular_file(obs->outputTree() / "formatted" / name)) << name;
    EXPECT_EQ(before.count(name), 0U);
    EXPECT_EQ(videoSize(obs->outputTree() / "formatted" / name), "1080,1920");
    // The helper got the saved replay and the dock's choices.
    const std::string helperLog = read_text(obs->helperLog());
    EXPECT_TRUE(std::regex_search(
        helperLog,
        std::regex(" run --process [^\n]+ --seconds 60 --scene obs --progress --layout [a-z-]+ "
                   "--style [a-z-]+ --font [a-z-]+ --caption-position [a-z]+\n")))
        << helperLog;
}

TEST(FirstSession, ClipThatFromObsWebsocketMakesAShort) {
    const auto before = shorts();
    const std::string outcome = clipOutcome(clipThatRequest);
    ASSERT_EQ(outcome.rfind("status: Your Short is ready: ", 0), 0U) << outcome;
    const std::string name = shortName(outcome);
    EXPECT_EQ(before.count(name), 0U);
    EXPECT_EQ(videoSize(obs->outputTree() / "formatted" / name), "1080,1920");
}

TEST(FirstSession, ARefusedUploadIsParkedAndTheNextClipUploadsBoth) {
    obs->service().inject_fault(
        {{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}, {"times", -1}});
    const std::size_t raw = filesIn("raw", ".mp4") + filesIn("raw", ".mkv");
    const std::string parked = clipOutcome(clipThatRequest);
    EXPECT_EQ(parked, "status: Offline: clip kept and will upload automatically.");
    EXPECT_EQ(filesIn("pending", ".json"), 1U);
    EXPECT_EQ(filesIn("raw", ".mp4") + filesIn("raw", ".mkv"), raw + 1);

    obs->service().clear_faults();
    const auto before = shorts();
    const std::string outcome = clipOutcome(clipThatRequest);
    EXPECT_EQ(outcome.rfind("status: Your Short is ready: ", 0), 0U) << outcome;
    EXPECT_EQ(filesIn("pending", ".json"), 0U);
    EXPECT_EQ(shorts().size(), before.size() + 2);
}

TEST(FirstSession, AParkedClipBecomesAShortWithoutAnotherPress) {
    obs->service().inject_fault(
        {{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}, {"times", -1}});
    const std::string parked = clipOutcome(clipThatRequest);
    EXPECT_EQ(parked, "status: Offline: clip kept and will upload automatically.");
    ASSERT_EQ(filesIn("pending", ".json"), 1U);

    const auto before = shorts();
    const std::size_t lines = obs->moduleLines().size();
    obs->service().clear_faults();
    // No press: the dock tries the parked clip again by itself, a minute after
    // it was parked, and tells its Short like a new one.
    const auto outcome = obs->waitForNewModuleLine("status: Your Short is ready: ", lines, 150s);
    ASSERT_TRUE(outcome.has_value()) << "the parked clip was not finished";
    EXPECT_EQ(filesIn("pending", ".json"), 0U);
    EXPECT_EQ(shorts().size(), before.size() + 1);
    EXPECT_EQ(before.count(shortName(*outcome)), 0U);
}

TEST(FirstSession, RepeatedPressesMakeOneClip) {
    const auto before = shorts();
    const int uploads = obs->service().stats()["upload_total"].get<int>();
    // Five presses 0.6 s apart: the first is the clip, the others its moment again.
    const std::string outcome = clipOutcome([] {
        for (int press = 0; press < 5; ++press) {
            if (press > 0) {
                std::this_thread::sleep_for(600ms);
            }
            clipThatRequest();
        }
    });
    EXPECT_EQ(outcome.rfind("status: Your Short is ready: ", 0), 0U) << outcome;
    EXPECT_TRUE(obs->waitForModuleLine("status: Already clipping that moment.", 1s, true));
    std::this_thread::sleep_for(2s); // room for a second clip, were one on its way
    EXPECT_EQ(obs->service().stats()["upload_total"].get<int>(), uploads + 1);
    EXPECT_EQ(shorts().size(), before.size() + 1);
}

TEST(FirstSession, OBSQuitsCleanly) {
    obs->stop();
    EXPECT_EQ(obs->obsExitCode(), 0);
    EXPECT_TRUE(testing::processesOf(KESTRUNE_HELPER_BINARY, obs->home()).empty());
}

} // namespace
} // namespace kestrune

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrune::FirstSession());
    return RUN_ALL_TESTS();
}
