// `Kestrune --process FILE` as the OBS module runs it: event lines,
// exit codes, friendly sentences, and a helper killed mid-upload.
#include "environment.hpp"
#include "helper_process.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/programs.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "linked_helper_fixture.hpp"
#include "pipeline_fixture.hpp"
#include "test_values.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// Base of the tests that run the helper as a separate program and judge it from outside: by its
// exit code, its event lines, the files it leaves and what the service counted.
class HelperTest : public LinkedHelperTest {
  protected:
    // The counter puts a new number in each name, so several runs within one test never share a
    // source file.
    fs::path replay(double seconds = 3, Audio audio = Audio::tone) {
        return make_media(media_dir(), "replay-" + std::to_string(++made_) + ".mp4", seconds,
                          audio);
    }
    std::string helper_log() const {
        return read_text(helper_config(home_) / "logs" / "helper.log");
    }
};

// Pins the whole output of a plain run: exactly three events, in this order, with nothing extra
// for the stages in between, which show up only with `--progress`.
TEST_F(HelperTest, NewClipGivesSavedUploadedAndDone) {
    const HelperResult run = run_helper(process_args(replay()), env());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.events.size(), 3u);
    EXPECT_EQ(run.events[0]["event"], "log");
    const std::string saved = run.events[0]["message"].get<std::string>();
    ASSERT_EQ(saved.rfind("Kestrune: saved ", 0), 0u) << saved;
    // "Kestrune: saved " is 16 characters long, so what remains is the raw clip's path. The done
    // event must name the same file.
    const std::string raw = saved.substr(16);
    EXPECT_EQ(run.events[1],
              (json{{"event", "log"}, {"message", "Kestrune: uploaded (1/100 this month)"}}));
    const json& done = run.events[2];
    EXPECT_EQ(keys_of(done), (std::vector<std::string>{"event", "raw", "formatted"}));
    EXPECT_EQ(done["event"], "done");
    EXPECT_EQ(done["raw"], raw);
    ASSERT_EQ(done["formatted"].size(), 1u);
    EXPECT_TRUE(fs::exists(done["formatted"][0].get<std::string>()));
    // Looks at the line as printed, because parsing hides the spacing after colons and commas that
    // a reader of the raw text would see.
    EXPECT_EQ(run.lines[2].rfind("{\"event\": \"done\", \"raw\": ", 0), 0u) << run.lines[2];

    // Account, upload, status and download share one connection.
    EXPECT_EQ(service_->stats()["connections"], 1);

    // Status changes go to the log only; the command line is logged with paths masked.
    const std::string log = helper_log();
    EXPECT_NE(log.find("run --process <path> --save-dir <path>"), std::string::npos) << log;
    EXPECT_NE(log.find(" done\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Kestrune: formatted clip saved: "), std::string::npos);
}

TEST_F(HelperTest, WithProgressTheStagesComeInOrderBeforeTheOutcome) {
    const HelperResult run = run_helper(process_args(replay(), {"--progress"}), env());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Each event reduced to one word: the log's first words, or the stage.
    // The clip is flushed beside its upload, so the upload's percents may
    // come before "saved"; they all come before "uploaded".
    std::vector<std::string> steps;
    // Starts below zero so that a first percent of 0 still counts as growth.
    int last_percent = -1;
    bool uploaded = false;
    for (const json& event : run.events) {
        const std::string kind = event["event"].get<std::string>();
        if (kind == "progress") {
            const std::string stage = event["stage"].get<std::string>();
            if (stage == "uploading") {
                const int percent = event["percent"].get<int>();
                EXPECT_GT(percent, last_percent) << "percents only grow";
                EXPECT_LE(percent, 100);
                EXPECT_FALSE(uploaded) << "a percent after the upload ended";
                last_percent = percent;
                // Percents stay out of `steps`: how many arrive, and whether they come before the
                // saved line, differs from run to run.
                continue;
            }
            EXPECT_FALSE(event.contains("percent")) << event.dump();
            steps.push_back(stage);
        } else if (kind == "log") {
            const std::string message = event["message"].get<std::string>();
            // Position 10 is the first character after "Kestrune: ", so the search passes over the
            // space at 9 and stops at the one after the next word: "Kestrune: uploaded (1/100 this
            // month)" becomes "Kestrune: uploaded". With no further space the whole message is
            // kept.
            steps.push_back(message.substr(0, message.find(' ', 10)));
            // Stays true once set, so an uploading event anywhere after the uploaded line fails
            // the check above.
            uploaded = uploaded || steps.back() == "Kestrune: uploaded";
        } else {
            steps.push_back(kind);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Kestrune: saved", "Kestrune: uploaded",
                                               "processing", "downloading", "done"}));
    // Also proves that uploading events came at all, since the value would still be -1 without
    // them.
    EXPECT_EQ(last_percent, 100);
}

TEST_F(HelperTest, SecondsAreClampedToTenToOneHundredTwenty) {
    struct Case {
        const char* seconds;
        double source;
        double expected;
    };
    // Each source is longer than the clamped length, so the clamp decides the result. Taken as
    // given, 5 would leave a 5 s clip and 300 would leave all 130 s, and both fall outside the
    // range checked below.
    const Case cases[] = {
        {"5", 20, 10},     // raised to 10, so a 20 s replay is trimmed to 10
        {"300", 130, 120}, // lowered to 120, so a 130 s replay is trimmed to 120
        {"45", 50, 45},
    };
    for (const auto& c : cases) {
        const fs::path source =
            make_long_media(media_dir(), std::string("long-") + c.seconds + ".mp4", c.source);
        const HelperResult run = run_helper(process_args(source, {"--seconds", c.seconds}), env());
        ASSERT_EQ(run.exit_code, 0) << c.seconds << run.err;
        // The service lists its clips oldest first, so the last one belongs to the run just made.
        const auto clip = service_clips().back();
        EXPECT_EQ(clip["keep_last"], 0) << c.seconds << ": trimmed locally";
        EXPECT_LE(clip["duration"].get<double>(), c.expected) << c.seconds;
        // A clip may come out up to 3 s shorter than asked, but not longer: for the first case
        // anything above 7 s and up to 10 s passes.
        EXPECT_GT(clip["duration"].get<double>(), c.expected - 3) << c.seconds;
    }
}

TEST_F(HelperTest, PreferencesAndSceneReachTheClip) {
    const HelperResult run = run_helper(
        process_args(replay(), {"--layout", "podcast", "--style", "none", "--font", "inter",
                                "--caption-position", "top", "--scene", "My Scene"}),
        env());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto clip = service_clips().back();
    EXPECT_EQ(clip["layout"], "podcast");
    EXPECT_EQ(clip["style"], "none");
    EXPECT_EQ(clip["font"], "inter");
    EXPECT_EQ(clip["caption_position"], "top");
    // No argument asks for this value; the helper supplies it itself.
    EXPECT_EQ(clip["source"], "obs");
    // The scene goes into the raw clip's file name with its space turned into an underscore.
    EXPECT_NE(run.events.back()["raw"].get<std::string>().find("_My_Scene_raw.mp4"),
              std::string::npos);
}

TEST_F(HelperTest, MissingReplayIsReportedFirst) {
    const HelperResult run = run_helper(process_args(media_dir() / "missing.mp4"), env());
    EXPECT_EQ(run.exit_code, 1);
    // Comparing all the lines shows that nothing came before or after the error, not even a log
    // event. This error carries neither `raw` nor `relink`, unlike the one for a path that exists
    // but cannot be copied.
    EXPECT_EQ(run.lines, std::vector<std::string>{
                             "{\"event\": \"error\", \"error\": \"replay file not found\"}"});
}

TEST_F(HelperTest, UnlinkedDeviceWritesNothing) {
    // The helper's token lies under its own home, apart from the device.json of the fixture's
    // client, so only the helper loses its link.
    fs::remove(helper_config(home_) / "device.json");
    const HelperResult run = run_helper(process_args(replay()), env());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.lines,
              std::vector<std::string>{
                  "{\"event\": \"error\", \"error\": \"not connected\", \"relink\": true}"});
    EXPECT_FALSE(fs::exists(out() / "Kestrune")) << "nothing written to disk";
}

TEST_F(HelperTest, WithoutNetworkTheClipIsSavedAndParked) {
    HelperEnv offline = env();
    offline.api = "http://127.0.0.1:9"; // discard port: nothing listens
    const HelperResult run = run_helper(process_args(replay()), offline);
    // A parked clip counts as success for the exit code: the replay is kept and a later run can
    // upload it.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0]["event"], "log");
    EXPECT_EQ(run.events[0]["message"].get<std::string>().rfind("Kestrune: saved ", 0), 0u);
    const json& pending = run.events[1];
    // The key list is exact, so a plain network failure must not add an `error`, `http` or
    // `relink` key to the pending event.
    EXPECT_EQ(keys_of(pending), (std::vector<std::string>{"event", "raw", "pending"}));
    EXPECT_EQ(pending["event"], "pending");
    EXPECT_TRUE(fs::exists(pending["pending"].get<std::string>()));
    EXPECT_TRUE(fs::exists(pending["raw"].get<std::string>()));
}

// A service that takes connections and never answers (a captive portal, a
// stalled load balancer): the kernel completes the handshakes in the backlog.
class SilentListener {
  public:
    // Port 0 lets the system pick a free port, which is read back for the URL. Nothing calls
    // accept or runs the io_context, so a client can connect and send, but no reply ever comes.
    SilentListener() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        url_ = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    const std::string& url() const { return url_; }

  private:
    // Must stay declared before the acceptor, which is built from it and has to be destroyed
    // first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::string url_;
};

TEST_F(HelperTest, DeadServiceKeepsTheClipFirstAndStopsThePassAtTheFirstJob) {
    // Two parked jobs, oldest first, that have been tried twice already.
    fs::create_directories(raw_dir());
    fs::create_directories(pending_dir());
    std::vector<fs::path> records;
    // Both records get the same `created` value, so the stamps in the file names are what tells
    // the older job from the newer one.
    for (const char* stamp : {"2024-05-01_21-07-33", "2024-05-01_21-07-35"}) {
        const fs::path raw = raw_dir() / (std::string(stamp) + "_obs_raw.mp4");
        fs::copy_file(replay(), raw);
        records.push_back(pending_dir() / (raw.filename().string() + ".json"));
        // A record is named after its raw clip with ".json" added. It has no `clip_id`, so the job
        // still needs its upload, and the stream is closed by the end of the statement, before the
        // helper starts.
        std::ofstream(records.back()) << dump_line(json{{"raw", raw.string()},
                                                        {"duration", 3.0},
                                                        {"keep_last", 60},
                                                        {"prefs", json::object()},
                                                        {"created", 1.0},
                                                        {"error", "HTTP 503: busy"},
                                                        {"tries", 2}});
    }
    // Kept as text, so that a change to any field of the second record shows, not just a new count
    // of tries.
    const std::string untried_before = read_text(records[1]);

    const SilentListener dead;
    HelperEnv silent = env();
    silent.api = dead.url();
    silent.extra["KESTRUNE_TEST_READ_LIMIT"] = "1";
    const HelperResult run = run_helper(process_args(replay()), silent);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    // With the service silent, the run still ends in two events. What happened to the old jobs is
    // told in the log alone, which is why the order is checked there.
    ASSERT_EQ(run.events.size(), 2u) << run.err;
    const std::string saved = run.events[0]["message"].get<std::string>();
    EXPECT_EQ(saved.rfind("Kestrune: saved ", 0), 0u) << "the new clip is kept first";
    EXPECT_EQ(run.events[1]["event"], "pending");
    EXPECT_EQ(run.events[1]["raw"], saved.substr(16));

    // The order of the work: saved, the oldest job tried and parked again, the
    // pass stopped, the new clip tried once and parked.
    const std::string log = helper_log();
    const auto saved_at = log.find("Kestrune: saved ");
    const auto first_parked = log.find("Kestrune: queued for retry (");
    const auto stopped = log.find("Kestrune: service unreachable, the other parked jobs wait");
    // Starts one past the first match, or the same line would be found again. The search for a
    // third uses the same step and must find nothing: one line for the oldest job and one for the
    // new clip.
    const auto second_parked = log.find("Kestrune: queued for retry (", first_parked + 1);
    ASSERT_NE(saved_at, std::string::npos) << log;
    ASSERT_NE(first_parked, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    ASSERT_NE(second_parked, std::string::npos) << log;
    EXPECT_LT(saved_at, first_parked) << log;
    EXPECT_LT(first_parked, stopped) << log;
    EXPECT_LT(stopped, second_parked) << log;
    EXPECT_EQ(log.find("Kestrune: queued for retry (", second_parked + 1), std::string::npos)
        << "no third try: " << log;

    EXPECT_EQ(read_json(records[0])["tries"], 3) << "the oldest job was tried";
    EXPECT_EQ(read_text(records[1]), untried_before) << "the untried job is left as it was";
    // The new job's count starts with this run's single try, while the oldest job went from 2 to
    // 3.
    EXPECT_EQ(read_json(run.events[1]["pending"].get<std::string>())["tries"], 1);
}

TEST_F(HelperTest, RefusalsGiveOneFriendlySentence) {
    struct Case {
        const char* label;
        int status;
        std::string text;
        std::string sentence;
    };
    // The three statuses treat the service's text differently: 413 puts a hint in front of it, 400
    // passes it on unchanged, and 415 replaces it with advice on the OBS setting.
    const Case cases[] = {
        {"413 with the service's text", 413, "clip too long",
         "This clip is too big to upload. Try a shorter clip length. clip too long"},
        {"400 gives the text", 400, "bad duration", "bad duration"},
        {"415 format", 415, "video/mp4 only",
         "OBS saved a format Kestrune can't read. Set Recording Format to MP4 or MKV."},
    };
    for (const auto& c : cases) {
        service_->inject_fault({{"path", "/api/addon/clips"},
                                {"method", "POST"},
                                {"status", c.status},
                                {"body", {{"error", c.text}}}});
        const HelperResult run = run_helper(process_args(replay()), env());
        EXPECT_EQ(run.exit_code, 1) << c.label;
        ASSERT_FALSE(run.events.empty()) << c.label;
        // Log events may come first, so the outcome is taken from the end.
        const json& error = run.events.back();
        EXPECT_EQ(keys_of(error),
                  (std::vector<std::string>{"event", "raw", "error", "http", "relink"}))
            << c.label;
        EXPECT_EQ(error["event"], "error");
        EXPECT_EQ(error["error"], c.sentence) << c.label;
        EXPECT_EQ(error["http"], c.status) << c.label;
        EXPECT_EQ(error["relink"], false) << c.label;
        // The log keeps the status and the service's own words even where the sentence drops them:
        // for 415 the user never sees "video/mp4 only", but the log has "HTTP 415: video/mp4
        // only".
        EXPECT_NE(
            helper_log().find("process error: HTTP " + std::to_string(c.status) + ": " + c.text),
            std::string::npos)
            << c.label;
    }
    // A refusal is final: unlike a 503 or a lost connection, it leaves no record for a later pass
    // to try again.
    EXPECT_TRUE(parked().empty());
}

// The allowance is 100 clips a month, so with 100 used the next upload is the first one over. The
// service's text reaches the user unchanged.
TEST_F(HelperTest, MonthlyLimitGivesTheServiceText) {
    service_->admin("POST", "/admin/usage", {{"used", 100}});
    const HelperResult run = run_helper(process_args(replay()), env());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.events.back()["error"], "monthly limit reached");
    EXPECT_EQ(run.events.back()["http"], 403);
}

// The revocation happens at the service alone. The helper still has its token file and learns of
// it from the 401, which is the refusal that sets `relink` to true.
TEST_F(HelperTest, RevokedDeviceAsksToConnectAgain) {
    service_->admin("POST",
                    "/admin/devices/" + device_["device_id"].get<std::string>() + "/revoke");
    const HelperResult run = run_helper(process_args(replay()), env());
    EXPECT_EQ(run.exit_code, 1);
    const json& error = run.events.back();
    EXPECT_EQ(error["error"], "This device was disconnected from Kestrune. Click Connect account.");
    EXPECT_EQ(error["http"], 401);
    EXPECT_EQ(error["relink"], true);
}

TEST_F(HelperTest, UnsuccessfulServiceResultsHaveNoHttp) {
    struct Case {
        const char* status;
        std::string sentence_start;
    };
    const Case cases[] = {
        {"failed", "Kestrune couldn't make this Short (server error, not counted against your "
                   "clips). Raw clip kept: "},
        {"needs_review",
         "Your Short needs finishing touches; it will appear in recent clips when ready."},
    };
    for (const auto& c : cases) {
        // Replaces the final status set by the previous round, so each case gets its own outcome.
        service_->configure({{"final_status", c.status}});
        const HelperResult run = run_helper(process_args(replay()), env());
        EXPECT_EQ(run.exit_code, 1) << c.status;
        const json& error = run.events.back();
        // Here the requests themselves succeeded and it is the job that ended badly, so there is
        // no HTTP status to report and the `http` key is left out altogether.
        EXPECT_EQ(keys_of(error), (std::vector<std::string>{"event", "raw", "error", "relink"}))
            << c.status;
        EXPECT_EQ(error["relink"], false);
        const std::string sentence = error["error"].get<std::string>();
        EXPECT_EQ(sentence.rfind(c.sentence_start, 0), 0u) << sentence;
        // Only this sentence ends with a file name, and it is the bare name without its folder.
        // The name holds the time of the run, so the expected text is built from the event's own
        // `raw` path.
        if (std::string(c.status) == "failed") {
            EXPECT_EQ(sentence, c.sentence_start +
                                    fs::path(error["raw"].get<std::string>()).filename().string());
        }
    }
}

TEST_F(HelperTest, ReplayThatCannotBeSavedSaysSoAndLeavesNoJob) {
    // A folder exists at FILE but cannot be copied: without a raw clip there is nothing to park.
    fs::create_directories(media_dir() / "folder.mp4");
    const HelperResult run = run_helper(process_args(media_dir() / "folder.mp4"), env());
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_EQ(run.events.size(), 1u) << run.err;
    EXPECT_EQ(run.events[0]["event"], "error");
    EXPECT_EQ(run.events[0]["error"].get<std::string>().rfind("Clip not saved: ", 0), 0u)
        << run.events[0];
    EXPECT_EQ(run.events[0]["relink"], false);
    // A record without a raw clip would give later passes a job they could not finish, so neither
    // folder may hold anything.
    EXPECT_TRUE(parked().empty());
    EXPECT_TRUE(names_in(raw_dir()).empty()) << "no empty raw name left";
    EXPECT_NE(helper_log().find("clip not saved"), std::string::npos);
}

// The helper log is a side file: when it cannot be made, the run goes on.
void expect_done_without_log(const HelperResult& run) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back()["event"], "done") << run.events.back();
    EXPECT_NE(run.err.find("cannot write the helper log"), std::string::npos) << run.err;
    // The message accounts for the only line allowed on the error stream, so a warning repeated
    // for each log entry, or any other output there, fails the count.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "said once: " << run.err;
}

TEST_F(HelperTest, ReadOnlyConfigurationFolderOnlyLosesTheLog) {
#if defined(_WIN32)
    GTEST_SKIP() << "folder permissions are not POSIX modes there (a file in the way of the "
                    "log's folder is the case that runs here)";
#else
    // No "logs" in it yet, and no way to make one: root can write anywhere
    // but on a read-only mount, so root gets one.
    const fs::path config = helper_config(home_);
    // Declared outside the branch so that the mount lasts to the end of the test; leaving the
    // branch would otherwise unmount it before the helper runs.
    std::optional<SmallDisk> disk;
    if (::geteuid() == 0) {
        disk.emplace(config, "1m");
        if (!disk->mounted()) {
            GTEST_SKIP() << "running as root, and no read-only tmpfs can be mounted";
        }
        // The new mount hides what SetUp wrote into this folder, the device's token included. The
        // link is made again on the tmpfs, and this has to happen before it turns read-only.
        link_helper(home_, ordered(device_));
        ASSERT_TRUE(disk->make_read_only());
    } else {
        // Read and execute still let the helper open device.json, while creating "logs" fails.
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const HelperResult run = run_helper(process_args(replay()), env());
    if (!disk) {
        // Given back before the checks, so that the folder can be cleaned up whatever they find.
        fs::permissions(config, fs::perms::owner_all);
    }
    expect_done_without_log(run);
    EXPECT_FALSE(fs::exists(config / "logs"));
#endif
}

TEST_F(HelperTest, AFileWhereTheLogFolderGoesOnlyLosesTheLog) {
    const fs::path logs = helper_config(home_) / "logs";
    std::ofstream(logs) << "not a folder";
    expect_done_without_log(run_helper(process_args(replay()), env()));
    // The helper must not delete or overwrite what stands in its way to make room for the log.
    EXPECT_EQ(read_text(logs), "not a folder");
}

TEST_F(HelperTest, RetryFinishesParkedClipsWithoutANewOne) {
    service_->inject_fault(
        {{"path", "/api/addon/clips"}, {"method", "POST"}, {"status", 503}, {"times", -1}});
    for (int clip = 0; clip < 2; ++clip) {
        // Lengths of 3 s and 3.2 s make the two clips differ in content. The second run also meets
        // the job parked by the first, so the fault has no limit on its number of uses.
        const HelperResult parked_run = run_helper(process_args(replay(3 + 0.2 * clip)), env());
        ASSERT_EQ(parked_run.events.back()["event"], "pending") << parked_run.err;
    }
    ASSERT_EQ(parked().size(), 2u);
    service_->clear_faults();

    const HelperResult run = run_helper({"--retry", "--save-dir", out().string()}, env());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_FALSE(run.events.empty());
    const json& retried = run.events.back();
    EXPECT_EQ(keys_of(retried), (std::vector<std::string>{"event", "results", "waiting"}));
    EXPECT_EQ(retried["event"], "retried");
    EXPECT_EQ(retried["waiting"], 0);
    ASSERT_EQ(retried["results"].size(), 2u) << retried;
    // Each entry has the shape of the event that a run for that clip alone would end with, so both
    // need their own existing video.
    for (const auto& result : retried["results"]) {
        EXPECT_EQ(result["event"], "done") << result;
        ASSERT_EQ(result["formatted"].size(), 1u);
        EXPECT_TRUE(fs::exists(fs::path(result["formatted"][0].get<std::string>())));
    }
    EXPECT_EQ(run.events[0]["event"], "log") << "each upload is told as it happens";
    EXPECT_EQ(uploads(), 2);
    EXPECT_TRUE(parked().empty());

    // Nothing parked: an empty list, and nothing asked of the service.
    service_->admin("DELETE", "/admin/stats");
    // The statistics were wiped just before, so the empty list of requests below speaks for this
    // run alone.
    const HelperResult idle = run_helper({"--retry", "--save-dir", out().string()}, env());
    EXPECT_EQ(idle.events.back(),
              (json{{"event", "retried"}, {"results", json::array()}, {"waiting", 0}}));
    EXPECT_TRUE(service_->stats()["requests"].empty());
}

TEST_F(HelperTest, FailedReencodeCrashesButKeepsTheJobQueued) {
    // The length cannot be probed (60 s is assumed): a large, sparse replay
    // keeps the limit's bitrate sane, so the re-encode is tried.
    const fs::path source = media_dir() / "big.mp4";
    fs::create_directories(media_dir());
    // Creates an empty file first, because resize_file works only on one that exists. Growing it
    // then writes no data.
    std::ofstream(source).close();
    fs::resize_file(source, 4 * 1048576);
    // The 4 MiB replay is over this limit of 3 MiB, which forces the re-encode. Spread over the
    // assumed 60 s, 3 MiB allows about 419 kbit/s.
    service_->configure({{"max_bytes", 3 * 1048576}});
    const fs::path tools = temp_->path() / "tools";
    const fs::path ffmpeg = failing_program(tools, "ffmpeg");
    HelperEnv broken = env();
#if defined(_WIN32)
    // A link needs a privilege on Windows: the real ffprobe stays on the path.
    broken.path = tools.string() + path_separator + platform::env("PATH").value_or("");
#else
    // The tools folder comes first on the path, so the helper gets the failing ffmpeg from it and
    // the real ffprobe beside it. The test needs ffprobe to be installed, since the search result
    // is used without a check.
    fs::create_symlink(*platform::find_program("ffprobe"), tools / "ffprobe");
    broken.path = tools.string() + ":/usr/bin:/bin";
#endif
    // The broken ffmpeg must come first on the search path.
    ASSERT_TRUE(fs::exists(ffmpeg));
    const HelperResult run = run_helper(process_args(source), broken);
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.front()["event"], "log") << "the raw clip was saved";
    // The exit code is 1 as for a refusal, but the clip itself was not turned down: the job stays
    // parked with one try counted.
    EXPECT_EQ(run.events.back()["error"].get<std::string>().rfind("helper error: re-encode of ", 0),
              0u)
        << run.events.back();
    const auto records = parked();
    ASSERT_EQ(records.size(), 1u) << "the clip stays in the queue";
    EXPECT_EQ(read_json(pending_dir() / records[0])["tries"], 1);
}

TEST_F(HelperTest, HelperKilledMidUploadIsFinishedByTheNextRun) {
    // The upload stalls at the service; the helper is killed as OBS would on exit.
    service_->inject_fault({{"path", "/api/addon/clips"}, {"method", "POST"}, {"delay_ms", 60000}});
    const fs::path first_replay = replay();
    HelperProcess first(process_args(first_replay), env());
    fs::path record;
    // Waits up to about 30 s (600 rounds of 50 ms) until the request has reached the service and
    // the record is on disk. The fault holds the upload for 60 s, so it is still open when the
    // kill comes.
    for (int i = 0; i < 600 && record.empty(); ++i) {
        const auto requests = service_->stats()["requests"];
        if (requests.contains("POST /api/addon/clips") && !parked().empty()) {
            record = pending_dir() / parked().front();
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_FALSE(record.empty()) << "the upload never started: " << first.err();
    first.kill(hard_kill);
    // A process ended by a signal reports that signal's number negated, which tells the kill from
    // an ordinary exit.
    EXPECT_EQ(first.wait(), -hard_kill);
    ASSERT_EQ(first.events().size(), 1u) << "only the saved line came out";

    const json left = read_json(record);
    // Without a `clip_id` the next run has to upload this clip again, not just fetch a finished
    // video.
    EXPECT_FALSE(left.contains("clip_id")) << "killed before the upload finished";
    EXPECT_EQ(uploads(), 0);
    // The lock is held by a temporary that ends with this statement, so the second run can take it
    // for the same record.
    EXPECT_TRUE(JobLock::try_acquire(record).has_value()) << "the dead helper's lock is gone";

    service_->clear_faults();
    const HelperResult second = run_helper(process_args(replay()), env());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    ASSERT_GE(second.events.size(), 3u) << second.err;
    // The new clip is kept, then the old job goes before the new clip's
    // upload. (The "saved" line follows the new clip's flush, which runs
    // beside the old job's upload: it comes before its own upload only.)
    const auto line_of = [&](const std::string& start) {
        // Gives the index of the first matching event, or the number of events when none matches.
        // Events without a message count as "", which matches no prefix.
        const auto found =
            std::find_if(second.events.begin(), second.events.end(), [&](const json& event) {
                return event.value("message", "").rfind(start, 0) == 0;
            });
        return found - second.events.begin();
    };
    const auto saved = line_of("Kestrune: saved ");
    // The service numbers uploads as they complete, and the killed one never did, so the old job
    // is 1/100 and the new clip 2/100.
    const auto old_upload = line_of("Kestrune: uploaded (1/100 this month)");
    const auto new_upload = line_of("Kestrune: uploaded (2/100 this month)");
    const auto end = static_cast<std::ptrdiff_t>(second.events.size());
    // An index equal to `end` means the line never came, and the comparisons below would then say
    // nothing about order.
    ASSERT_LT(saved, end) << second.err;
    ASSERT_LT(new_upload, end) << second.err;
    // Needs no test against `end` of its own: being below new_upload, which is a real index, it
    // must be one too.
    EXPECT_LT(old_upload, new_upload) << "the old job goes first";
    EXPECT_LT(saved, new_upload) << "the new clip is saved before its upload is told";
    EXPECT_EQ(second.events.back()["event"], "done");
    EXPECT_FALSE(fs::exists(record)) << "the killed job was finished";
    EXPECT_TRUE(names_in(pending_dir()).empty());
    EXPECT_EQ(uploads(), 2);
    const auto videos = names_in(formatted_dir());
    EXPECT_EQ(videos.size(), 2u) << "one Short for each clip";
}

TEST_F(HelperTest, NamesOutsideAsciiSurviveArgumentsEnvironmentAndFiles) {
    // A user named Dmitry in Cyrillic (the configuration folder lies under
    // the name), a save folder and a replay with names outside ASCII.
    const fs::path home =
        temp_->path() / platform::utf8_path("\u0414\u043c\u0438\u0442\u0440\u0438\u0439");
    // This home is not the fixture's home_, so it needs its own link, and the environment is built
    // by hand instead of with env().
    link_helper(home, ordered(device_));
    const fs::path save = temp_->path() / platform::utf8_path("out-J\u00fcrgen");
    const fs::path source = make_media(media_dir(), "\u30ea\u30d7\u30ec\u30a4.mp4", 3);
    const HelperResult run = run_helper(
        {"--process", platform::utf8_text(source), "--save-dir", platform::utf8_text(save)},
        HelperEnv{home, service_->url(), std::nullopt, {}, false});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_FALSE(run.events.empty()) << run.err;
    const json& done = run.events.back();
    ASSERT_EQ(done["event"], "done") << done;
    // Event lines carry paths as UTF-8. Building a path straight from the string would read it in
    // the local code page on Windows and miss the file.
    const fs::path raw = platform::utf8_path(done["raw"].get<std::string>());
    EXPECT_EQ(raw.parent_path(), save / "Kestrune" / "raw");
    EXPECT_FALSE(read_text(raw).empty());
    ASSERT_EQ(done["formatted"].size(), 1u);
    const fs::path short_video = platform::utf8_path(done["formatted"][0].get<std::string>());
    EXPECT_EQ(short_video.parent_path(), save / "Kestrune" / "formatted");
    EXPECT_TRUE(fs::exists(short_video));
    EXPECT_NE(read_text(helper_config(home) / "logs" / "helper.log").find(" done\n"),
              std::string::npos)
        << "the log is kept under that user's configuration folder";
}

// Drops `--instant` so that the service really makes the video. The override works because SetUp,
// not a constructor, asks for the arguments, when the object is already complete.
class RealHelperTest : public HelperTest {
  protected:
    std::vector<std::string> service_args() const override { return {}; }
};

TEST_F(RealHelperTest, SilentClipBecomesAShortWithTheNoSpeechNote) {
    const HelperResult run = run_helper(process_args(replay(2, Audio::silence)), env());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json& done = run.events.back();
    EXPECT_EQ(keys_of(done), (std::vector<std::string>{"event", "raw", "formatted", "note"}));
    EXPECT_EQ(done["note"], "No speech detected \u2014 captions skipped");
    // The parsed note above holds the dash itself, while the printed line must hold the six ASCII
    // characters of its escape. The doubled backslash in this literal stands for a single one in
    // the output.
    EXPECT_NE(run.lines.back().find("\"note\": \"No speech detected \\u2014 captions skipped\""),
              std::string::npos)
        << "escaped on the wire: " << run.lines.back();
    const auto probed = probe(done["formatted"][0].get<std::string>());
    // The source is 160x90, so the upright 1080x1920 frame shows that a new video was made and the
    // raw clip was not simply handed back.
    EXPECT_EQ(stream_of(probed, "video")["width"], 1080);
    EXPECT_EQ(stream_of(probed, "video")["height"], 1920);
}

} // namespace
} // namespace kestrune::testing
