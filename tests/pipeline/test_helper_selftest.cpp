// `Kestrune --selftest`: with ffmpeg on the search path and without.
#include "helper_process.hpp"
#include "pipeline_fixture.hpp"
#include "test_values.hpp"

namespace kestrune::testing {
namespace {

// Runs the helper as a separate process with `--selftest` and checks its exit code, its single
// JSON event, its log file and what it leaves on disk. env() puts the helper's home inside temp_,
// where the tests can inspect it, and points it at service_, which records the requests it gets.
// One test expects success with no traffic to the service. The other changes just the search path
// and expects an orderly failure report with exit code 1.
class SelftestTest : public ::testing::Test {
  protected:
    HelperEnv env() const {
        return HelperEnv{temp_.path() / "home", service_.url(), std::nullopt, {}, false};
    }
    TempDir temp_{"kestrune-selftest-test-"};
    RefService service_;
};

TEST_F(SelftestTest, PassesWithFfmpegAndSendsNothing) {
    const HelperResult run = run_helper({"--selftest"}, env());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // ASSERT stops the test here, because the next line indexes the list and doing so on an empty
    // one is undefined behaviour.
    ASSERT_EQ(run.events.size(), 1u);
    const json& result = run.events[0];
    // The expected list is not alphabetical, so this pins the order of the keys as well as their
    // names.
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{
                                   "event", "ok", "runtime", "frozen", "ffmpeg", "ffmpeg_ok",
                                   "encode_ok", "trim_ok", "duration_probe", "log", "log_ok"}));
    EXPECT_EQ(result["event"], "selftest");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["frozen"], false);
    EXPECT_FALSE(result["runtime"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(result["ffmpeg"].get<std::string>()));
    EXPECT_EQ(result["ffmpeg_ok"], true);
    EXPECT_EQ(result["encode_ok"], true);
    EXPECT_EQ(result["trim_ok"], true);
    // A probed length from 5.8 to 6.2 s passes.
    EXPECT_NEAR(result["duration_probe"].get<double>(), 6.0, 0.2);
    const fs::path log = helper_config(temp_.path() / "home") / "logs" / "helper.log";
    EXPECT_EQ(result["log"], log.string());
    EXPECT_EQ(result["log_ok"], true);
    EXPECT_NE(read_text(log).find("selftest ok {"), std::string::npos);

    EXPECT_TRUE(service_.stats()["requests"].empty()) << "nothing was sent to the service";
    EXPECT_FALSE(fs::exists(temp_.path() / "home" / "Videos"))
        << "the real output tree is untouched";
    EXPECT_FALSE(fs::exists(helper_config(temp_.path() / "home") / "device.json"));
    const auto scratch = names_in(temp_.path() / "home" / "tmp");
    ASSERT_EQ(scratch.size(), 1u) << "one temporary folder, left behind";
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(scratch[0].rfind("kestrune-selftest-", 0), 0u);
    EXPECT_TRUE(fs::exists(temp_.path() / "home" / "tmp" / scratch[0] / "selftest.mp4"));
}

TEST_F(SelftestTest, FailsWithoutFfmpegButNeverCrashes) {
    HelperEnv bare = env();
    // Nothing in this test creates the folder, so a search there finds no ffmpeg.
    bare.path = (temp_.path() / "empty").string();
    const HelperResult run = run_helper({"--selftest"}, bare);
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_EQ(run.events.size(), 1u) << run.err;
    const json& result = run.events[0];
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"event", "ok", "runtime", "frozen",
                                                         "ffmpeg", "error", "log", "log_ok"}));
    EXPECT_EQ(result["ok"], false);
    EXPECT_TRUE(result["ffmpeg"].is_null());
    EXPECT_EQ(result["error"], "missing: ffmpeg was not found on the search path");
    EXPECT_EQ(result["log_ok"], true);
    const fs::path log = helper_config(temp_.path() / "home") / "logs" / "helper.log";
    EXPECT_NE(read_text(log).find("selftest FAIL {"), std::string::npos);
}

} // namespace
} // namespace kestrune::testing
