// The engine with Meld Studio: Qt's own WebChannel standing in for Meld
// (meld-peer), the reference service making the Shorts.
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "obs_harness.hpp"
#include "peer.hpp"
#include "ref_service.hpp"
#include "test_media.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::EngineHome;
using kestrune::testing::RefService;

// Each test gets its own service, home, Meld peer and engine, while the source clip is shared by
// the whole suite. Only Meld can be reached: obs_port has no listener and the options from
// EngineHome report OBS as not running.
class MeldEngine : public ::testing::Test {
  protected:
    // Runs once before the first test, so source() has a folder by the time a fixture hands it to
    // the peer.
    static void SetUpTestSuite() {
        source_dir_ = new kestrune::testing::TempDir("kestrune-engine-src-");
        kestrune::testing::make_clip(source(), 3.0);
    }
    static void TearDownTestSuite() {
        // A raw static pointer never runs a destructor by itself; without this delete the TempDir
        // object would never be destroyed.
        delete source_dir_;
        source_dir_ = nullptr;
    }
    static fs::path source() { return *source_dir_ / "source.mp4"; }

    // The members are already built when this body runs, so peer_ can supply its port for the
    // settings. The engine comes last because it takes the finished settings and the service's
    // address.
    MeldEngine() {
        fs::create_directories(clips());
        // The 120 seconds are deliberately above Meld's limit of 90, so the tests can tell the
        // requested length from the capped one.
        home_.settings->set(json{{"obs_port", kestrune::testing::unused_port()},
                                 {"meld_port", std::stoi(peer_.port())},
                                 {"meld_clips_dir", clips().string()},
                                 {"save_dir", home_.output_root().string()},
                                 {"seconds", 120}});
        engine_ = std::make_unique<Engine>(home_.settings, home_.options(service_.url()));
    }

    // This body runs before any member is destroyed, so the engine, peer and service are all still
    // alive during the wait. A timeout is reported as a failure, but destruction goes on.
    ~MeldEngine() override {
        // Uploads the folder watch started must end before the service does.
        EXPECT_TRUE(kestrune::testing::eventually([&] { return engine_->background_jobs() == 0; },
                                                  std::chrono::seconds(120)));
    }

    fs::path clips() const { return home_.dir / "clips"; }
    json uploads() const { return service_.admin("GET", "/admin/clips")["clips"]; }

    // Declaration order matters: peer_ is built from home_, and destruction runs backwards, so
    // engine_ goes first and service_ last.
    RefService service_{{"--instant"}};
    EngineHome home_;
    meldtest::Peer peer_{home_.dir / "clips", source()};
    std::unique_ptr<Engine> engine_;
    static kestrune::testing::TempDir* source_dir_;
};

kestrune::testing::TempDir* MeldEngine::source_dir_ = nullptr;

TEST_F(MeldEngine, ClipThatMakesAShortAndTheWatchUploadsOnlyMeldsOwnClips) {
    home_.link(service_.create_device());
    fs::copy_file(source(), clips() / "Recorded before.mp4");
    EXPECT_TRUE(engine_->meld_watch_once().empty()); // the first pass only takes stock

    // Called without an argument, clip_that returns only once the Short is made, so the result
    // already names the formatted file.
    const json result = engine_->clip_that();
    ASSERT_EQ(result["status"], "done") << result.dump() << "\n" << home_.notes->text();
    EXPECT_EQ(engine_->mode(), Mode::meld);
    const auto calls = peer_.records("call");
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0]["call"], "sendCommandWithArgs");
    EXPECT_EQ(calls[0]["args"], nlohmann::json::parse("[90]")); // Meld's longest clip
    const fs::path short_file = result["formatted"][0].get<std::string>();
    EXPECT_TRUE(fs::exists(short_file));
    EXPECT_NE(result["raw"].get<std::string>().find("_meld_raw.mp4"), std::string::npos);
    EXPECT_EQ(home_.notes->all(),
              // Meld saved a 3 s clip although 120 s were asked for: the message says 3.
              (std::vector<std::string>{"Clip saved (3s, all that was buffered). Making your "
                                        "Short\u2026",
                                        "Your Short is ready: " + short_file.filename().string()}));

    // The clip "Clip that" saved is known to the watch: never uploaded again.
    EXPECT_TRUE(engine_->meld_watch_once().empty());
    // A second pass is needed: a new file is taken at the second pass at the earliest, so one
    // empty pass would prove nothing.
    EXPECT_TRUE(engine_->meld_watch_once().empty());
    ASSERT_EQ(uploads().size(), 1U);
    EXPECT_EQ(uploads()[0]["source"], "desktop");
    // The service is told the 120 seconds from the settings, although Meld itself was asked for
    // 90.
    EXPECT_EQ(uploads()[0]["keep_last"], 120);

    // Meld saves one on its own: taken at the second pass after it stopped growing.
    peer_.child().write("clip\n");
    // The clip saved for clip_that was the first file the peer wrote, so this waits for the
    // second.
    const fs::path own = peer_.wait_record("wrote", 2)["wrote"].get<std::string>();
    EXPECT_TRUE(engine_->meld_watch_once().empty());
    EXPECT_EQ(engine_->meld_watch_once(), std::vector<fs::path>{own});
    EXPECT_TRUE(engine_->meld_watch_once().empty());
    // The watch returns the path while the upload still runs as a background job, so the uploads
    // are counted only after the jobs reach zero.
    ASSERT_TRUE(kestrune::testing::eventually([&] { return engine_->background_jobs() == 0; },
                                              std::chrono::seconds(120)));
    const json all = uploads();
    ASSERT_EQ(all.size(), 2U) << all.dump();
    EXPECT_EQ(all[1]["keep_last"], 90) << "a watched clip is at most Meld's 90 s";
    // Still the one call from clip_that: watching the folder sends Meld no command.
    EXPECT_EQ(peer_.records("call").size(), 1U);
    EXPECT_EQ(home_.notes->all().size(), 2U) << "watched uploads are not announced";
}

// No device record is saved here, so clip_that stops before a Meld connection exists, and the
// watch and the retry both return nothing.
TEST_F(MeldEngine, NotLinkedSaysSignInBeforeMeldHearsAnything) {
    const json result = engine_->clip_that();
    EXPECT_EQ(result, (json{{"status", "not_linked"}}));
    EXPECT_EQ(home_.notes->all(),
              std::vector<std::string>{"Sign in to Kestrune first (tray menu \u2192 Sign in)"});
    EXPECT_EQ(engine_->meld(), nullptr);
    EXPECT_TRUE(engine_->meld_watch_once().empty());
    EXPECT_TRUE(peer_.records("call").empty());
    EXPECT_TRUE(engine_->retry_pending().empty());
    EXPECT_EQ(service_.stats()["upload_total"], 0);
}

TEST_F(MeldEngine, WithoutAClipFolderTheClipFailsWithItsSentence) {
    home_.link(service_.create_device());
    // Overrides the folder set by the fixture's constructor; the device stays linked, so the
    // sign-in check passes and the missing folder is what fails.
    home_.settings->set("meld_clips_dir", "");
    const json result = engine_->clip_that();
    EXPECT_EQ(result, (json{{"status", "error"},
                            {"error", "Set Meld's clip folder in Kestrune Settings first"}}));
    EXPECT_TRUE(home_.notes->has(
        "Couldn't save the clip: Set Meld's clip folder in Kestrune Settings first"));
    EXPECT_TRUE(peer_.records("call").empty());
}

TEST_F(MeldEngine, ClipThatWithoutWaitingHandsThePipelineToABackgroundThread) {
    home_.link(service_.create_device());
    const json result = engine_->clip_that(false);
    ASSERT_EQ(result["status"], "started") << result.dump() << "\n" << home_.notes->text();
    const fs::path saved = result["src"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), clips());
    // The lock is free again at once; the folder watch may run beside the upload.
    EXPECT_TRUE(engine_->meld_watch_once().empty());
    // The second notification comes from the background thread, so the notes are read only after
    // it has finished.
    ASSERT_TRUE(kestrune::testing::eventually([&] { return engine_->background_jobs() == 0; },
                                              std::chrono::seconds(120)));
    const auto notes = home_.notes->all();
    ASSERT_EQ(notes.size(), 2U) << home_.notes->text();
    // The file's name, not its path.
    EXPECT_EQ(notes[1].rfind("Your Short is ready: ", 0), 0U) << notes[1];
    EXPECT_EQ(notes[1].find('/'), std::string::npos) << notes[1];
}

TEST_F(MeldEngine, RetryPendingRunsParkedJobsWhenLinked) {
    home_.link(service_.create_device());
    const fs::path raw =
        home_.output_root() / "Kestrune" / "raw" / "2024-05-01_21-07-33_meld_raw.mp4";
    fs::create_directories(raw.parent_path());
    fs::copy_file(source(), raw);
    const fs::path pending = home_.output_root() / "Kestrune" / "pending";
    fs::create_directories(pending);
    // The temporary stream is closed at the end of this statement, so the job file is complete
    // before retry_pending reads it. Its name is the raw file's name plus .json, as in
    // 2024-05-01_21-07-33_meld_raw.mp4.json.
    std::ofstream(pending / (raw.filename().string() + ".json")) << json{
        {"raw", raw.string()}, {"duration", 3.0},    {"keep_last", 60}, {"prefs", json::object()},
        {"created", 0},        {"error", "offline"}, {"tries", 1}}.dump();
    const auto outcomes = engine_->retry_pending();
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0]["status"], "done") << outcomes[0].dump();
    EXPECT_EQ(outcomes[0]["raw"], raw.string());
    // A job that succeeded is no longer pending, so a second retry finds nothing to run.
    EXPECT_TRUE(engine_->retry_pending().empty());
}

} // namespace
} // namespace kestrune::engine
