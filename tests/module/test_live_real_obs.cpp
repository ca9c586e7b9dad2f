// Clips made while a real OBS Studio 29 streams to a real RTMP server (nginx
// with its RTMP module): under "Upload gently" the upload reaches the service
// at no more than half the stream's video bitrate; under "Upload after the
// stream" nothing is sent while the stream runs, and the Short arrives once it
// stops, without another press; offline the same clip goes uncapped. Then
// the tray's engine does the same against that OBS. The cases run in the
// order written, on one OBS home.
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "files.hpp"
#include "kestrune/storage.hpp"
#include "module_in_obs.hpp"
#include "rtmp_server.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::run_command;

// The stream's video bitrate in the profile, and so the gentle cap's default.
constexpr int streamKbps = 1400;
constexpr double gentleKbps = streamKbps / 2.0;
// How long the Replay Buffer fills before a press: the clip is about this
// long, so a capped upload takes about twice as long (a stream's bitrate at
// half of it), which keeps the case short.
constexpr auto fillTime = 8s;

testing::ModuleInObs* obs = nullptr;
testing::RtmpServer* rtmp = nullptr;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A looping video of noise: the stream's encoder then really sends its bitrate,
// where the harness's colour would compress to nothing.
void showNoise() {
    const fs::path video = obs->harness().root() / "noise.mp4";
    const auto made =
        run_command({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=640x360:rate=30", "-t", "4", "-vf", "noise=alls=60:allf=t",
                     "-c:v", "mpeg4", "-q:v", "4", video.string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    nlohmann::json scenes = nlohmann::json::parse(read_text(obs->sceneCollection()));
    for (auto& source : scenes["sources"]) {
        if (source["id"] == "color_source") {
            // Same name and uuid: the scene's item shows it instead.
            source["id"] = "ffmpeg_source";
            source["versioned_id"] = "ffmpeg_source";
            source["settings"] = {{"is_local_file", true},
                                  {"local_file", video.string()},
                                  {"looping", true},
                                  {"hw_decode", false}};
        }
    }
    std::ofstream(obs->sceneCollection()) << scenes.dump(4);
}

void prepareProfile() {
    std::string ini = read_text(obs->profileIni());
    // OBS 29 creates its Replay Buffer only when the profile has it on at start.
    replaceAll(ini, "RecRB=false", "RecRB=true");
    replaceAll(ini, "VBitrate=500", "VBitrate=" + std::to_string(streamKbps));
    std::ofstream(obs->profileIni()) << ini;
    std::ofstream(obs->profileIni().parent_path() / "service.json") << nlohmann::json{
        {"type", "rtmp_custom"},
        {"settings",
         {{"server", rtmp->url()},
          {"key", "kestrune-test"},
          {"use_auth", false}}}}.dump();
}

fs::path settingsFile() {
    return obs->obsDir() / "plugin_config/kestrune/settings.json";
}

class StreamingObs : public ::testing::Environment {
  public:
    void SetUp() override {
        rtmp = new testing::RtmpServer();
        // Real Shorts: the instant ones are the upload itself, which a
        // replay's copy need not pass as a finished video.
        obs = new testing::ModuleInObs();
        prepareProfile();
        showNoise();
        const nlohmann::json record = obs->service().create_device();
        const fs::path device = obs->home() / ".config/Kestrune/device.json";
        fs::create_directories(device.parent_path());
        TokenStore(device).save(json::parse(record.dump()));
        obs->install();
    }

    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && obs != nullptr) {
            std::cout << obs->diagnostics() << "\n==== helper log\n"
                      << read_text(obs->helperLog()) << std::endl;
        }
        delete obs;
        obs = nullptr;
        delete rtmp;
        rtmp = nullptr;
    }
};

// OBS up, the dock linked and its Replay Buffer running. (A fresh start has
// a new log of its own: any such line in it is new.)
void startObs() {
    obs->start();
    ASSERT_TRUE(obs->waitForModuleLine("status: Ready. Press Clip that", 60s, true))
        << obs->logText();
}

bool streaming(obsws::OBSClient& client) {
    return client.call("GetStreamStatus").value("outputActive", false);
}

void startStream() {
    const auto client = obs->connect();
    client->call("StartStream");
    ASSERT_TRUE(eventually([&] { return streaming(*client) && rtmp->publishing(); }, 30s))
        << "OBS did not stream to " << rtmp->url();
}

void stopStream() {
    const auto client = obs->connect();
    client->call("StopStream");
    ASSERT_TRUE(eventually([&] { return !streaming(*client); }, 30s));
}

// A "Clip that" through the module's vendor request; waits for the dock's
// line after the save that starts with `saying`.
void press(const std::string& saying) {
    const std::size_t before = obs->moduleLines().size();
    const auto client = obs->connect();
    EXPECT_EQ(obs->vendorRequest(*client, "ClipThat").value("ok", false), true);
    ASSERT_TRUE(obs->waitForNewModuleLine(saying, before, 30s)) << "no \"" << saying << "\" in\n"
                                                                << obs->logText();
}

// Waits for the next "Your Short is ready" line after the first `after` lines.
bool shortArrives(std::size_t after, std::chrono::seconds timeout = 120s) {
    return obs->waitForNewModuleLine("status: Your Short is ready", after, timeout).has_value();
}

int uploads() {
    return obs->service().stats()["upload_total"].get<int>();
}

// The service's measure of the last upload's body, also printed for the log.
nlohmann::json lastUpload() {
    nlohmann::json measured = obs->service().stats()["last_upload"];
    std::cout << "last upload: " << measured.dump() << std::endl;
    return measured;
}

std::vector<nlohmann::json> keptRecords() {
    std::vector<nlohmann::json> kept;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(obs->outputTree() / "pending", error)) {
        if (entry.path().extension() == ".json") {
            const auto record = nlohmann::json::parse(read_text(entry.path()), nullptr, false);
            if (record.is_object() && record.value("after_stream", false)) {
                kept.push_back(record);
            }
        }
    }
    return kept;
}

TEST(LiveInObs, UploadingGentlyStaysUnderHalfTheStreamsBitrate) {
    startObs();
    startStream();
    std::this_thread::sleep_for(fillTime);
    const std::size_t before = obs->moduleLines().size();
    press("status: Uploading gently while you're live (700 kbit/s)");
    ASSERT_TRUE(shortArrives(before)) << read_text(obs->helperLog());
    EXPECT_TRUE(rtmp->publishing()) << "the stream ran throughout";
    const nlohmann::json measured = lastUpload();
    ASSERT_TRUE(measured.is_object()) << measured;
    // Enough of a clip for its rate to mean something.
    EXPECT_GT(measured["bytes"].get<double>(), 400000) << measured;
    EXPECT_LE(measured["kbps"].get<double>(), gentleKbps * 1.1) << measured;
    EXPECT_GT(measured["kbps"].get<double>(), gentleKbps / 2) << measured;
    stopStream();
}

TEST(LiveInObs, AfterTheStreamNothingUploadsUntilTheStreamStops) {
    obs->stop();
    // The dock writes its file once a choice changes; the streamer's choice
    // is made here as the dock would save it.
    nlohmann::json settings = nlohmann::json::parse(read_text(settingsFile()), nullptr, false);
    if (!settings.is_object()) {
        settings = nlohmann::json::object();
    }
    fs::create_directories(settingsFile().parent_path());
    settings["while_live"] = "after_stream";
    std::ofstream(settingsFile()) << settings.dump();
    startObs();
    startStream();
    std::this_thread::sleep_for(fillTime);
    const int before = uploads();
    const auto posted = [] {
        return obs->service().stats()["requests"].value("POST /api/addon/clips", 0);
    };
    const int postedBefore = posted();
    press("status: Clip kept; it uploads when your stream ends.");
    ASSERT_EQ(keptRecords().size(), 1U);
    // The dock's retry pass and the time it takes change nothing while live.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(uploads(), before);
    EXPECT_EQ(posted(), postedBefore) << "not even started";

    const std::size_t lines = obs->moduleLines().size();
    stopStream();
    ASSERT_TRUE(shortArrives(lines)) << read_text(obs->helperLog());
    EXPECT_EQ(uploads(), before + 1);
    EXPECT_TRUE(keptRecords().empty());
}

TEST(LiveInObs, OfflineTheSameChoiceUploadsUncapped) {
    ASSERT_FALSE(streaming(*obs->connect()));
    std::this_thread::sleep_for(3500ms); // past the last press's repeat window
    const std::size_t before = obs->moduleLines().size();
    press("status: Clip saved. Making your Short");
    ASSERT_TRUE(shortArrives(before)) << read_text(obs->helperLog());
    const nlohmann::json measured = lastUpload();
    // Loopback runs at hundreds of Mbit/s; the slowest cap is 500 kbit/s.
    EXPECT_GT(measured["kbps"].get<double>(), 5000) << measured;
}

// The tray's engine against the same OBS, through obs-websocket: its own
// settings file and output folder, the module's dock beside it.
TEST(LiveInObs, TheTrayCapsWhileLiveAndKeepsClipsUntilTheStreamStops) {
    kestrune::testing::EngineHome home;
    home.link(json::parse(obs->service().create_device().dump()));
    home.settings->set(json{{"save_dir", home.output_root().string()},
                            {"seconds", 30},
                            {"while_live", "gentle"},
                            // The Replay Buffer holds far more than 8 s by now:
                            // a rate of the streamer's own keeps this case short.
                            {"live_upload_kbps", 4000}});
    auto options = home.options(obs->service().url());
    options.obs_dir = obs->obsDir();
    options.obs_running = [] { return true; };
    engine::Engine tray(home.settings, options);
    ASSERT_EQ(tray.ensure_websocket_config(), engine::WebsocketSetup::ok);
    ASSERT_NE(tray.connect_obs(), nullptr);
    EXPECT_FALSE(tray.obs_streaming());

    startStream();
    EXPECT_FALSE(tray.stream_stopped()) << "it has just started";
    const json gentle = tray.clip_that(true);
    ASSERT_EQ(gentle.value("status", ""), "done") << gentle;
    EXPECT_TRUE(home.notes->has("Uploading gently while you're live (4 Mbit/s)"))
        << home.notes->text();
    const nlohmann::json measured = lastUpload();
    EXPECT_GT(measured["bytes"].get<double>(), 1000000) << measured;
    EXPECT_LE(measured["kbps"].get<double>(), 4000 * 1.1) << measured;

    home.settings->set("while_live", "after_stream");
    const int before = uploads();
    std::this_thread::sleep_for(3500ms);
    const json kept = tray.clip_that(true);
    EXPECT_EQ(kept.value("status", ""), "pending") << kept;
    EXPECT_EQ(kept.value("kept_for_later", false), true) << kept;
    EXPECT_TRUE(home.notes->has("Clip kept; it uploads when your stream ends"))
        << home.notes->text();
    EXPECT_TRUE(tray.retry_pending().empty()) << "nothing goes out while live";
    EXPECT_EQ(uploads(), before);

    stopStream();
    EXPECT_TRUE(tray.stream_stopped());
    EXPECT_FALSE(tray.stream_stopped()) << "once per stop";
    const std::vector<JobOutcome> after = tray.retry_pending();
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].value("status", ""), "done") << after[0];
    EXPECT_EQ(uploads(), before + 1);
    tray.drop_obs();
    obs->stop();
    EXPECT_EQ(obs->obsExitCode(), 0);
}

} // namespace
} // namespace kestrune

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrune::StreamingObs());
    return RUN_ALL_TESTS();
}
