// The helper while OBS streams: `--upload-kbps` caps the upload's rate as the
// service measures it, and `--keep-for-later` keeps a clip parked, without a
// request, until a pass that is not `--live` uploads it.
#include "helper_process.hpp"
#include "kestrune/pipeline.hpp"
#include "linked_helper_fixture.hpp"
#include "pipeline_fixture.hpp"
#include "test_values.hpp"

namespace kestrune::testing {
namespace {

class HelperLiveTest : public LinkedHelperTest {
  protected:
    std::vector<std::string> retry_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--retry", "--save-dir", out().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // A replay of about 500 kB: long enough at a few hundred kbit/s for the
    // rate to be measured, short enough to keep the test quick.
    fs::path replay() {
        return make_media(media_dir(), "replay-" + std::to_string(++made_) + ".mp4", 6, Audio::tone,
                          "1280x720");
    }
    json last_upload() const { return service_->stats()["last_upload"]; }
};

TEST_F(HelperLiveTest, UploadRateStaysUnderItsCap) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        double cap_kbps; // 0: uncapped
    };
    const Case cases[] = {
        {"capped", {"--upload-kbps", "800", "--live"}, 800},
        // Under the floor: raised to 500 kbit/s, not taken as 100.
        {"raised to the floor", {"--upload-kbps", "100"}, 500},
        {"uncapped", {}, 0},
    };
    for (const Case& c : cases) {
        const fs::path source = replay();
        const HelperResult run = run_helper(process_args(source, c.extra), env());
        ASSERT_EQ(run.exit_code, 0) << c.name << run.err;
        EXPECT_EQ(run.events.back()["event"], "done") << c.name;
        const json measured = last_upload();
        ASSERT_TRUE(measured.is_object()) << c.name << measured;
        EXPECT_GT(measured["bytes"].get<double>(), 300000) << c.name;
        const double kbps = measured["kbps"].get<double>();
        if (c.cap_kbps > 0) {
            EXPECT_LE(kbps, c.cap_kbps * 1.1) << c.name << measured;
            // The cap, not the link, held it back: a stricter one was not applied.
            EXPECT_GT(kbps, c.cap_kbps / 2) << c.name << measured;
        } else {
            // Loopback runs at hundreds of Mbit/s; the slowest cap is 500 kbit/s.
            EXPECT_GT(kbps, 5000) << c.name << measured;
        }
    }
}

TEST_F(HelperLiveTest, ClipKeptForLaterUploadsOnlyOnceTheStreamEnds) {
    const HelperResult kept =
        run_helper(process_args(replay(), {"--keep-for-later", "--live"}), env());
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    const json& pending = kept.events.back();
    EXPECT_EQ(keys_of(pending),
              (std::vector<std::string>{"event", "raw", "pending", "kept_for_later"}));
    EXPECT_EQ(pending["event"], "pending");
    EXPECT_EQ(pending["kept_for_later"], true);
    EXPECT_TRUE(service_->stats()["requests"].empty()) << "nothing is asked while live";
    ASSERT_EQ(parked().size(), 1u);
    const json record = read_json(pending_dir() / parked().front());
    EXPECT_EQ(record[pipeline::AFTER_STREAM_KEY], true);
    EXPECT_EQ(record[pipeline::REASON_KEY], "kept until the stream ends");
    EXPECT_FALSE(record.contains("tries")) << "kept, not failed: " << record;
    EXPECT_FALSE(record.contains("error")) << record;
    EXPECT_TRUE(fs::exists(record["raw"].get<std::string>()));

    // Passes while live leave it parked, capped or not, and so does a new
    // clip's own pass; the new clip itself uploads.
    for (const auto& extra : {std::vector<std::string>{"--live"},
                              std::vector<std::string>{"--live", "--upload-kbps", "2000"}}) {
        const HelperResult live = run_helper(retry_args(extra), env());
        ASSERT_EQ(live.exit_code, 0) << live.err;
        EXPECT_EQ(live.events.back(),
                  (json{{"event", "retried"}, {"results", json::array()}, {"waiting", 1}}));
    }
    const HelperResult fresh =
        run_helper(process_args(replay(), {"--live", "--upload-kbps", "4000"}), env());
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_EQ(fresh.events.back()["event"], "done");
    EXPECT_EQ(uploads(), 1);
    ASSERT_EQ(parked().size(), 1u);

    // The stream ended: the plain pass uploads it and the record goes.
    const HelperResult after = run_helper(retry_args(), env());
    ASSERT_EQ(after.exit_code, 0) << after.err;
    const json& retried = after.events.back();
    ASSERT_EQ(retried["results"].size(), 1u) << retried;
    EXPECT_EQ(retried["results"][0]["event"], "done") << retried;
    EXPECT_EQ(retried["results"][0]["raw"], pending["raw"]);
    EXPECT_EQ(retried["waiting"], 0);
    EXPECT_EQ(uploads(), 2);
    EXPECT_TRUE(parked().empty());
}

TEST_F(HelperLiveTest, CapMustBeAPositiveNumber) {
    for (const char* bad : {"0", "-5", "fast"}) {
        const HelperResult run = run_helper(retry_args({"--upload-kbps", bad}), env());
        EXPECT_EQ(run.exit_code, 2) << bad;
        EXPECT_TRUE(run.events.empty()) << bad;
    }
}

} // namespace
} // namespace kestrune::testing
