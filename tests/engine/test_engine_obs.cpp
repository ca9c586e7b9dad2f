// The engine against a real OBS Studio 29 under Xvfb and the reference
// service. One OBS serves the whole program and the cases run in the order
// written: OBS is switched on by the engine's own set-up while closed, then
// restarted where OBS itself needs it.
#include "engine/engine.hpp"
#include "engine/notices.hpp"
#include "engine_fixture.hpp"
#include "obs_harness.hpp"
#include "peer.hpp"
#include "ref_service.hpp"
#include "test_media.hpp"

#include <atomic>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <thread>

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::eventually;
using namespace std::chrono_literals;

// Needs a connected engine, since obs() is used without a check. An answer without a boolean
// "outputActive" counts as not running.
bool replay_buffer_active(Engine& engine) {
    const json status = engine.obs()->call("GetReplayBufferStatus");
    const auto it = status.find("outputActive");
    return it != status.end() && it->is_boolean() && it->get<bool>();
}

// What all cases share. Each case starts from the state the one before left: the websocket set-up,
// the linked device, the open connection and the settings. A case run alone or moved therefore
// lacks what earlier ones prepared.
struct World {
    kestrune::testing::ObsHarness obs;
    kestrune::testing::RefService service;
    kestrune::testing::EngineHome home;
    int port = kestrune::testing::unused_port();
    // Atomic because the engine's hooks read it from whichever thread is running a clip, while a
    // case changes it.
    std::atomic<bool> obs_up{false};
    // Set by a case: the engine's next sleep stops OBS (a user closing it mid-clip).
    std::atomic<bool> close_obs_at_next_sleep{false};
    std::unique_ptr<Engine> engine;

    World() {
        home.settings->set(json{{"obs_port", port},
                                {"meld_port", kestrune::testing::unused_port()},
                                {"save_dir", home.output_root().string()},
                                {"seconds", 30}});
        auto options = home.options(service.url());
        // Replaces the folder from EngineHome, so that the engine edits the very configuration the
        // OBS under test reads.
        options.obs_dir = obs.obs_dir();
        // pgrep would also see the OBS of other test programs.
        options.obs_running = [this] { return obs_up.load(); };
        // The exchange clears the flag as it reads it, so one request stops OBS once. The stop
        // comes before the sleep, and the engine wakes to find OBS gone. The hook holds this
        // World, which must outlive the engine.
        options.sleep = [this](double seconds) {
            if (close_obs_at_next_sleep.exchange(false)) {
                stop_obs();
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
        engine = std::make_unique<Engine>(home.settings, options);
    }

    void start_obs() {
        obs.start(port);
        obs_up = true;
    }
    void stop_obs() {
        obs.stop();
        obs_up = false;
    }
    // What the status loop does: connect, and wait until the Replay Buffer
    // runs and holds a few seconds of picture.
    void connect_and_fill_buffer() {
        ASSERT_NE(engine->connect_obs(), nullptr);
        ASSERT_TRUE(eventually([&] { return replay_buffer_active(*engine); }));
        std::this_thread::sleep_for(3s);
    }
};
// Filled by WorldEnvironment before the first case and null outside the run, so nothing may use it
// during static initialisation.
World* world = nullptr;

class WorldEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { world = new World(); }
    void TearDown() override {
        // The log and the notes live in World and have to be printed before it is deleted.
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            std::cout << world->obs.log() << "\nnotifications:\n"
                      << world->home.notes->text() << std::endl;
        }
        // The engine goes first, while the service, OBS and the flags its hooks read are still
        // there.
        world->engine.reset();
        delete world;
        world = nullptr;
    }
};

// The profile as text, for comparing before and after. A file that cannot be opened gives an empty
// string.
std::string basic_ini() {
    std::ifstream in(world->obs.obs_dir() / "basic" / "profiles" / "Kestrune" / "basic.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EngineWithObs, SwitchesTheWebsocketOnWhileObsIsClosed) {
    Engine& engine = *world->engine;
    // OBS has not been started yet. The same press is made before and after the set-up, and only
    // the second notice adds the hint to restart OBS.
    EXPECT_EQ(engine.clip_that(), (json{{"status", "no_app"}}));
    EXPECT_EQ(engine.ensure_websocket_config(), WebsocketSetup::restart_obs);
    EXPECT_TRUE(engine.restart_needed());
    EXPECT_EQ(world->home.settings->number("obs_port"), world->port);
    EXPECT_EQ(world->home.settings->text("obs_password").size(), 20U);
    EXPECT_EQ(engine.clip_that(), (json{{"status", "no_app"}}));
    EXPECT_EQ(world->home.notes->all(),
              (std::vector<std::string>{
                  "Start OBS or Meld Studio first",
                  "Start OBS or Meld Studio first (restart OBS once so Kestrune can connect)"}));

    // OBS is started only after its configuration was written, so it comes up with the websocket
    // server on, and the set-up then has nothing left to change.
    world->start_obs();
    EXPECT_EQ(engine.ensure_websocket_config(), WebsocketSetup::ok);
    EXPECT_EQ(engine.detect(), Mode::obs);
}

TEST(EngineWithObs, NotLinkedSaysSignInBeforeAskingObsAnything) {
    // The profile is compared as a whole: a press without a linked device must not change any OBS
    // setting. This has to run before the next case, which links the device for all that follow.
    const std::string profile = basic_ini();
    world->home.notes->clear();
    EXPECT_EQ(world->engine->clip_that(), (json{{"status", "not_linked"}}));
    EXPECT_EQ(world->engine->obs(), nullptr);
    EXPECT_EQ(basic_ini(), profile);
}

TEST(EngineWithObs, ReplayBufferOffInTheProfileAsksForOneRestart) {
    world->home.link(world->service.create_device());
    Engine& engine = *world->engine;
    // OBS started with the Replay Buffer off in its profile: switching it on
    // there works, starting it needs OBS started again.
    ASSERT_NE(engine.connect_obs(), nullptr);
    EXPECT_TRUE(engine.restart_needed());
    const json stored = engine.obs()->call(
        "GetProfileParameter", {{"parameterCategory", "AdvOut"}, {"parameterName", "RecRBTime"}});
    // The buffer is set to 120 seconds although the clips here are 30 long, so the stored length
    // is not simply the clip length.
    EXPECT_EQ(stored["parameterValue"], "120");

    const json result = engine.clip_that();
    EXPECT_EQ(result, (json{{"status", "error"},
                            {"error", std::string(notices::replay_buffer_needs_restart)}}));
    EXPECT_TRUE(engine.restart_needed());
    // The failed press also drops the connection, so the check after the restart needs a new
    // connect_obs.
    EXPECT_EQ(engine.obs(), nullptr);

    world->stop_obs();
    world->start_obs();
    ASSERT_NE(engine.connect_obs(), nullptr);
    EXPECT_FALSE(engine.restart_needed());
    EXPECT_TRUE(eventually([&] { return replay_buffer_active(engine); }));
}

TEST(EngineWithObs, WrongStoredPasswordConnectsOnTheSecondTry) {
    Engine& engine = *world->engine;
    // An open connection would hide the wrong password, so it is dropped before the setting is
    // spoiled.
    engine.drop_obs();
    const std::string right = world->home.settings->text("obs_password");
    world->home.settings->set("obs_password", "not-" + right);
    ASSERT_NE(engine.connect_obs(), nullptr);
    // The case never puts the password back itself: the engine has found the right one and stored
    // it.
    EXPECT_EQ(world->home.settings->text("obs_password"), right);
    EXPECT_EQ(engine.prepare_replay_buffer(), ReplayBuffer::running);
}

TEST(EngineWithObs, ClipThatMakesAShortWhileASecondOneIsRefused) {
    Engine& engine = *world->engine;
    // Meld Studio runs too: OBS wins.
    kestrune::testing::TempDir meld_dir("kestrune-engine-meld-");
    kestrune::testing::make_clip(meld_dir / "source.mp4", 2.0);
    meldtest::Peer meld(meld_dir.path(), meld_dir / "source.mp4");
    world->home.settings->set("meld_port", std::stoi(meld.port()));
    world->connect_and_fill_buffer();
    world->home.notes->clear();

    json first;
    std::thread clip([&] { first = engine.clip_that(); });
    ASSERT_TRUE(eventually([&] {
        const auto notes = world->home.notes->all();
        return !notes.empty();
    }));
    // The status loop's health check goes on beside the clip thread.
    std::atomic<bool> checking{true};
    std::thread health([&] {
        while (checking) {
            try {
                if (const auto client = engine.obs()) {
                    (void)client->call("GetVersion");
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << "health check: " << error.what();
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_EQ(engine.clip_that(), (json{{"status", "busy"}}));
    clip.join();
    checking = false;
    health.join();

    ASSERT_EQ(first["status"], "done") << first.dump() << "\n" << world->home.notes->text();
    EXPECT_EQ(engine.mode(), Mode::obs);
    const fs::path short_file = first["formatted"][0].get<std::string>();
    const json video = kestrune::testing::stream_of(kestrune::testing::probe(short_file), "video");
    EXPECT_EQ(video["width"], 1080);
    EXPECT_EQ(video["height"], 1920);
    EXPECT_NE(first["raw"].get<std::string>().find("_obs_raw.mp4"), std::string::npos);
    EXPECT_TRUE(world->home.notes->has("Still saving the previous clip"));
    // OBS's buffer held a few seconds, not the 30 asked for: the note says what its replay holds.
    const auto replay = engine.obs_last_path();
    ASSERT_TRUE(replay);
    const double held =
        std::stod(kestrune::testing::probe(*replay)["format"]["duration"].get<std::string>());
    ASSERT_LT(held, 29.0);
    EXPECT_TRUE(world->home.notes->has(
        notices::fill(notices::saved_shorter, std::to_string(std::lround(held)))))
        << world->home.notes->text();
    EXPECT_TRUE(world->home.notes->has("Your Short is ready: " + short_file.filename().string()))
        << world->home.notes->text();
    EXPECT_TRUE(meld.records("call").empty()) << "Meld was asked although OBS runs";
    world->home.settings->set("meld_port", kestrune::testing::unused_port());
}

TEST(EngineWithObs, StoppedReplayBufferIsStartedAndThePressAskedAgain) {
    Engine& engine = *world->engine;
    ASSERT_NE(engine.connect_obs(), nullptr);
    engine.obs()->call("StopReplayBuffer");
    ASSERT_TRUE(eventually([&] { return !replay_buffer_active(engine); }));
    // The output reads as inactive before OBS has finished stopping it; a
    // start asked for in that moment was lost once, on a loaded machine. A
    // person's next press comes long after the stop has settled.
    std::this_thread::sleep_for(1s);

    // This press saves nothing: it reports the buffer as off and starts it, as the wait at the end
    // confirms.
    const json result = engine.clip_that();
    EXPECT_EQ(result,
              (json{{"status", "error"}, {"error", std::string(notices::replay_buffer_was_off)}}));
    EXPECT_TRUE(world->home.notes->has("Couldn't save the clip: " +
                                       std::string(notices::replay_buffer_was_off)));
    ASSERT_NE(engine.connect_obs(), nullptr);
    EXPECT_TRUE(eventually([&] { return replay_buffer_active(engine); }));
}

TEST(EngineWithObs, ObsClosedMidClipIsAnErrorAndTheNextClipReconnects) {
    Engine& engine = *world->engine;
    world->connect_and_fill_buffer();
    // Taken up by the sleep hook in World, which stops OBS from inside the engine's own wait.
    world->close_obs_at_next_sleep = true; // while waiting for the replay file
    const json result = engine.clip_that();
    EXPECT_EQ(result["status"], "error") << result.dump();
    EXPECT_EQ(engine.obs(), nullptr);
    // obs_up is false by now and no Meld listens, so no app is left to detect.
    EXPECT_EQ(engine.detect(), Mode::none);

    // The hook has used up its flag, so this second clip runs through undisturbed.
    world->start_obs();
    world->connect_and_fill_buffer();
    const json again = engine.clip_that();
    EXPECT_EQ(again["status"], "done") << again.dump() << "\n" << world->home.notes->text();
}

// A request past its deadline drops its client's connection: the engine's
// next pass connects again rather than handing out the dropped client.
TEST(EngineWithObs, ADroppedConnectionIsMadeAgain) {
    Engine& engine = *world->engine;
    const auto first = engine.connect_obs();
    ASSERT_NE(first, nullptr);
    first->close();
    const auto second = engine.connect_obs();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->connected());
    EXPECT_NO_THROW((void)second->call("GetVersion"));
}

} // namespace
} // namespace kestrune::engine

// GoogleTest takes ownership of the environment and deletes it. It must be added before
// RUN_ALL_TESTS, which sets it up before the first case and then runs the cases in the order
// written unless shuffling is asked for.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrune::engine::WorldEnvironment());
    return RUN_ALL_TESTS();
}
