// The helper face end to end: the Kestrune binary as a child process against
// the reference service, read the way the OBS module reads it.
#include "app/single_instance.hpp"
#include "files.hpp"
#include "helper_process.hpp"
#include "kestrune/storage.hpp"
#include "ref_service.hpp"
#include "service_suite.hpp"
#include "temp_dir.hpp"
#include "test_values.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::RefService;
using testing::TempDir;

// Runs the Kestrune binary as a child process and checks what a parent can see of it: exit code,
// event lines, files left in its home, and the requests the reference service counted. Each test
// first prepares state, by link(), by faults or settings on service_, or by changing env_, and
// then calls run_helper(), which waits for the child to end. Parent and child share nothing but
// env_, the files under home_ and the service, so a preparation made after the run has no effect
// on it. Most events are compared as exact text, which also fixes key order and spacing.
class HelperCli : public testing::ServiceSuite {
  protected:
    // The base class goes first because env_ is built from service_, which it supplies. GoogleTest
    // makes a new fixture for each test, so a test may change env_.api without putting it back.
    void SetUp() override {
        ServiceSuite::SetUp();
        env_ = testing::HelperEnv{home_.path(), service_->url(), std::nullopt, {}, false};
    }
    // One helper run with this test's home; standard output whole in `out`.
    struct Run {
        int exit_code;
        std::vector<std::string> lines;
        std::string out;
        std::string err;
    };
    // Reads env_ at the time of the call, so a changed env_.api applies from the next run on.
    // wait() comes before the output is read; otherwise the lines could still be incomplete.
    Run run_helper(const std::vector<std::string>& args) const {
        testing::HelperProcess helper(args, env_);
        const int code = helper.wait();
        return Run{code, helper.lines(), helper.out(), helper.err()};
    }
    fs::path config() const { return testing::helper_config(home_.path()); }
    fs::path device_file() const { return config() / "device.json"; }
    // Registers a device with the service and saves the same record where the helper looks for it,
    // so both sides agree on the token. The record is returned for tests that need its device_id.
    json link(const std::string& login = "ann") const {
        const json record = json::parse(service_->create_device(login).dump());
        TokenStore(device_file()).save(record);
        return record;
    }
    // Can be static only because service_ is a static member, so settings and faults belong to the
    // service and not to one fixture object.
    static bool no_traffic() { return service_->stats()["requests"].empty(); }

    TempDir home_;
    testing::HelperEnv env_;
};

TEST_F(HelperCli, AnyHelperFlagSelectsTheHelperFaceWhileTheTrayRuns) {
    const std::string tray_running = "Kestrune is already running";
    struct Case {
        std::vector<std::string> args;
        bool helper;
        int exit_code;
    };
    const Case cases[] = {
        {{"--status"}, true, 0},
        {{"--seconds", "30", "--recent"}, true, 0},
        // No command: the helper's usage error, not the tray.
        {{"--seconds", "30"}, true, 2},
        {{"--upload-kbps", "700", "--live"}, true, 2},
        // A missing replay: the helper's error event.
        {{"--process=/tmp/kestrune-no-such-replay.mp4"}, true, 1},
        {{"--help"}, true, 0},
        {{"-h"}, true, 0},
        {{}, false, 0},
        {{"--background"}, false, 0},
    };
    // The tray face finds its single-instance port taken (by this test, or by
    // a tray that already runs) and ends at once.
    const app::SingleInstance held;
    // The tray's one-line message tells the two faces apart: a helper run must not print it on
    // either stream, and a tray run must print it as its only line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
        const auto run = run_helper(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        if (c.helper) {
            EXPECT_EQ(run.out.find(tray_running), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find(tray_running), std::string::npos) << run.err;
            // Either stream will do, since usage errors go to standard error while events and help
            // go to standard output.
            EXPECT_FALSE(run.out.empty() && run.err.empty());
        } else {
            EXPECT_EQ(run.lines, std::vector<std::string>{tray_running}) << run.err;
        }
    }
}

TEST_F(HelperCli, RejectedCommandLinesExitTwoWithUsageAndNoEvent) {
    // One broken rule per case: two commands, an unknown flag, a number that is not one, a flag
    // without its value, and a stray argument.
    const std::vector<std::vector<std::string>> cases = {
        {"--status", "--link"}, {"--status", "--bogus"}, {"--status", "--seconds", "ten"},
        {"--process"},          {"--recent", "stray"},
    };
    for (const auto& args : cases) {
        const auto run = run_helper(args);
        EXPECT_EQ(run.exit_code, 2) << args.front();
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find("Usage: Kestrune"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("error"), std::string::npos) << run.err;
    }
    // The home is new for this test, so a missing log shows that none of the runs above got as far
    // as logging.
    EXPECT_FALSE(fs::exists(config() / "logs" / "helper.log")) << "nothing is logged";
}

TEST_F(HelperCli, EmptyCommandValueRunsNoHandler) {
    // Unlike a bare --process, the value is present here but empty, so a check for a missing
    // argument alone would let it through to the command.
    for (const char* flag : {"--process", "--chat-set"}) {
        const auto run = run_helper({flag, ""});
        EXPECT_EQ(run.exit_code, 2) << flag;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST_F(HelperCli, HelpGoesToStandardOutput) {
    // --help wins over a valid command beside it: the usage text appears and no status is asked
    // for.
    const auto run = run_helper({"--status", "--help"});
    EXPECT_EQ(run.exit_code, 0);
    for (const char* text :
         {"Usage: Kestrune", "--process FILE", "--chat-set JSON",
          "download /api/preview.png for --layout/--style/--font/--caption-position",
          "offline packaging check: ffmpeg, trim, log file, JSON output (no upload)"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

TEST_F(HelperCli, StatusOfAnUnlinkedDevice) {
    const auto run = run_helper({"--status"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    // Being unlinked is an answer, not a failure, hence exit code 0 above.
    EXPECT_EQ(run.lines[0], R"({"event": "status", "linked": false})");
    EXPECT_TRUE(no_traffic());
}

TEST_F(HelperCli, StatusOfALinkedDeviceCarriesTheAccountInOrder) {
    link("jos\u00e9");
    const auto run = run_helper({"--status"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_NE(run.lines[0].find(R"("login": "jos\u00e9")"), std::string::npos) << run.lines[0];
    const json event = json::parse(run.lines[0]);
    // The keys are compared as a list, so a reordered event fails as well as one with a missing or
    // extra key.
    EXPECT_EQ(testing::keys_of(event),
              (std::vector<std::string>{"event", "linked", "login", "layout", "style", "font",
                                        "layouts", "styles", "fonts", "limits"}));
    EXPECT_TRUE(event["layouts"].is_array());
    EXPECT_TRUE(event["limits"]["max_bytes"].is_number());
}

TEST_F(HelperCli, StatusAfterTheServiceRevokedTheDeviceForgetsIt) {
    const json record = link();
    // Only the service knows of this; the record on disk is untouched, so the helper finds out
    // from the answer to its own request.
    service_->admin("POST", "/admin/devices/" + record["device_id"].get<std::string>() + "/revoke");
    const auto run = run_helper({"--status"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], R"({"event": "status", "linked": false, "error": "revoked"})");
    // With the file gone, a later --status is the plain unlinked case.
    EXPECT_FALSE(fs::exists(device_file()));
}

TEST_F(HelperCli, StatusWhileTheServiceIsUnreachableOrFailing) {
    link("ann");
    const std::string offline =
        R"({"event": "status", "linked": true, "login": "ann", "offline": true})";
    service_->inject_fault({{"path", "/api/addon/me"}, {"status", 503}});
    EXPECT_EQ(run_helper({"--status"}).lines, std::vector<std::string>{offline});
    // Nothing is expected to listen here, so the connection fails and the login in the event can
    // only come from the saved record.
    env_.api = "http://127.0.0.1:9";
    const auto run = run_helper({"--status"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines, std::vector<std::string>{offline});
    // Being offline must not be taken for being revoked: the record stays for when the service is
    // back.
    EXPECT_TRUE(fs::exists(device_file()));
}

TEST_F(HelperCli, UnlinkForgetsTheDeviceWithoutTraffic) {
    link();
    const auto run = run_helper({"--unlink"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines, std::vector<std::string>{R"({"event": "unlinked"})"});
    EXPECT_FALSE(fs::exists(device_file()));
    // Unlinking is local and the service is not told. The check also relies on the device creation
    // in link() not being counted as a request.
    EXPECT_TRUE(no_traffic());
}

TEST_F(HelperCli, RecentListsTheTenNewestVideos) {
    const fs::path formatted = home_.path() / "out" / "Kestrune" / "formatted";
    // A directory whose name ends like a clip's; it must not be listed. The call also makes the
    // parent folders.
    fs::create_directories(formatted / "folder.mp4");
    // Explicit times one minute apart, all in the past, keep the order independent of how fast the
    // files are written.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 12; ++i) {
        const fs::path file = formatted / ("clip" + std::to_string(i) + (i == 3 ? ".MP4" : ".mp4"));
        std::ofstream(file) << "x";
        fs::last_write_time(file, base + std::chrono::minutes(i));
    }
    // These keep the current time, newer than every clip, so one accepted by mistake would take
    // the first place.
    for (const char* noise : {"new.mp4.part", "new.json", "notes.txt"}) {
        std::ofstream(formatted / noise) << "x";
    }
    // The newest names, but no clips: a name reserved for a download (empty)
    // and a link whose clip is gone (where links can be made).
    std::ofstream(formatted / "reserved.mp4").close();
    fs::last_write_time(formatted / "reserved.mp4", base + std::chrono::minutes(30));
    std::error_code no_links;
    // The error is dropped on purpose: where links are not permitted, the test simply goes on
    // without this entry.
    fs::create_symlink(formatted / "deleted.mp4", formatted / "gone.mp4", no_links);
    const auto run = run_helper({"--recent", "--save-dir", (home_.path() / "out").string()});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    const json event = json::parse(run.lines[0]);
    EXPECT_EQ(event["event"], "recent");
    EXPECT_EQ(event["folder"], formatted.string());
    // Of clip0 to clip11 the ten newest are clip11 down to clip2, so clip i stands at index 11 -
    // i: clip3 at 8, clip2 at 9. clip0 and clip1 fall off. The upper-case .MP4 of clip3 counts as
    // a clip too.
    ASSERT_EQ(event["items"].size(), 10u);
    EXPECT_EQ(event["items"][0]["name"], "clip11.mp4");
    EXPECT_EQ(event["items"][8]["name"], "clip3.MP4");
    EXPECT_EQ(event["items"][9]["name"], "clip2.mp4");
    EXPECT_EQ(event["items"][0]["path"], (formatted / "clip11.mp4").string());
    EXPECT_TRUE(event["items"][0]["mtime"].is_number_integer());
    // The file clock may have another epoch than the system clock, so the time is converted before
    // it is cut to whole seconds.
    const auto expected_mtime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(base + std::chrono::minutes(11)).time_since_epoch());
    EXPECT_EQ(event["items"][0]["mtime"], expected_mtime.count());
}

TEST_F(HelperCli, PreviewIsWrittenIntoTheConfigurationFolder) {
    const auto run = run_helper(
        {"--preview", "--layout", "split", "--style", "bold", "--caption-position", "top"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string path = (config() / "preview.png").string();
    // Built with dump_line instead of a literal because the temporary path varies and may hold
    // characters that JSON escapes, such as backslashes.
    EXPECT_EQ(run.lines,
              std::vector<std::string>{dump_line(json{{"event", "preview"}, {"path", path}})});
    // --caption-position travels as pos, and the font, which was not given, is left out of the
    // query.
    EXPECT_EQ(service_->stats()["last_query"]["GET /api/preview.png"],
              "layout=split&style=bold&pos=top");
}

TEST_F(HelperCli, PreviewFailuresNameTheirKindAndKeepTheOldImage) {
    fs::create_directories(config());
    std::ofstream(config() / "preview.png") << "old";
    struct Case {
        const char* label;
        json fault;
        std::string api;
        const char* kind;
    };
    const Case cases[] = {
        {"not an image",
         {{"path", "/api/preview.png"},
          {"status", 200},
          {"body", "<p>"},
          {"content_type", "text/html"}},
         "",
         "decode"},
        {"HTTP error", {{"path", "/api/preview.png"}, {"status", 500}}, "", "http"},
        {"nothing listening", nullptr, "http://127.0.0.1:9", "refused"},
    };
    for (const auto& c : cases) {
        // Clears what an earlier case may have left, so each failure has one cause. The address is
        // likewise set anew in every pass, as the last case points it away from the service.
        service_->clear_faults();
        if (!c.fault.is_null()) {
            service_->inject_fault(c.fault);
        }
        env_.api = c.api.empty() ? service_->url() : c.api;
        const auto run = run_helper({"--preview"});
        EXPECT_EQ(run.exit_code, 1) << c.label;
        // The raw string stops inside the open quote of the error value; the kind and the closing
        // quote and brace follow, giving "error": "http"} for the second case.
        EXPECT_EQ(
            run.lines,
            std::vector<std::string>{
                std::string(R"({"event": "preview", "path": null, "error": ")") + c.kind + "\"}"})
            << c.label;
        // A failed download must not empty or replace the image already there.
        EXPECT_EQ(read_text(config() / "preview.png"), "old") << c.label;
    }
}

TEST_F(HelperCli, ChatCommandRoundTripMakesTheConsentUrlAbsolute) {
    link();
    auto run = run_helper({"--chat-get"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 1u);
    json event = json::parse(run.lines[0]);
    // The parsed object keeps the order of the line, so this proves that event was written first.
    EXPECT_EQ(event.begin().key(), "event");
    EXPECT_EQ(event["event"], "chat");
    EXPECT_EQ(event["consent_url"], service_->url() + "/consent");

    run = run_helper(
        {"--chat-set",
         R"({"enabled": true, "command": "!clip", "cooldown_s": 30, "per_stream_cap": 5})"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    event = json::parse(run.lines.at(0));
    EXPECT_EQ(event["command"], "!clip");
    EXPECT_EQ(event["cooldown_s"], 30);
    EXPECT_EQ(service_->stats()["requests"].value("POST /api/addon/chat-command", 0), 1);

    // Switched on for the next run only. That run must not put the service address in front of a
    // URL that already has one.
    service_->configure({{"absolute_urls", true}});
    event = json::parse(run_helper({"--chat-set", "null"}).lines.at(0));
    service_->configure({{"absolute_urls", false}});
    EXPECT_EQ(event["consent_url"], service_->url() + "/consent") << "absolute URLs pass unchanged";
    // The two reads are the --chat-get at the start and this null; the --chat-set with an object
    // was counted as a POST.
    EXPECT_EQ(service_->stats()["requests"].value("GET /api/addon/chat-command", 0), 2)
        << "a JSON null reads the settings";
}

TEST_F(HelperCli, ChatAndTriggerFailuresAreReportedAsEvents) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool linked;
        json fault;
        std::string expected;
    };
    // The refusal case shows how a service error is tidied: an empty error becomes "HTTP 422", a
    // relink that is no boolean becomes false, and the unknown field is passed on. The timeout
    // case needs its 12000 ms delay to outlast the helper's own limit, so raising that limit past
    // it breaks the case.
    const Case cases[] = {
        {"unlinked chat",
         {"--chat-get"},
         false,
         nullptr,
         R"({"event": "chat", "ok": false, "error": "not linked", "relink": true})"},
        {"unlinked triggers",
         {"--poll-triggers"},
         false,
         nullptr,
         R"({"event": "triggers", "ok": false, "error": "not linked", "relink": true})"},
        {"not JSON",
         {"--chat-set", "{oops"},
         true,
         nullptr,
         R"j({"event": "chat", "ok": false, "offline": true, "error": "Offline (decode)"})j"},
        {"not an object",
         {"--chat-set", "[1]"},
         true,
         nullptr,
         R"j({"event": "chat", "ok": false, "offline": true, "error": "Offline (decode)"})j"},
        {"service refusal keeps extra fields",
         {"--chat-set", R"({"cooldown_s": -1})"},
         true,
         {{"path", "/api/addon/chat-command"},
          {"status", 422},
          {"body", R"({"ok": false, "error": "", "field": "cooldown_s", "relink": "x"})"}},
         R"({"event": "chat", "ok": false, "error": "HTTP 422", "relink": false, "field": "cooldown_s"})"},
        {"revoked",
         {"--poll-triggers"},
         true,
         {{"path", "/api/addon/triggers"},
          {"status", 401},
          {"body", R"({"error": "device revoked"})"}},
         R"({"event": "triggers", "ok": false, "error": "device revoked", "relink": true})"},
        {"timed out",
         {"--poll-triggers"},
         true,
         {{"path", "/api/addon/triggers"}, {"delay_ms", 12000}},
         R"j({"event": "triggers", "ok": false, "offline": true, "error": "Offline (timeout)"})j"},
    };
    for (const auto& c : cases) {
        // Three resets keep the cases independent: faults, so none carries over; counters, so
        // no_traffic() speaks of this case alone; and the record, so an unlinked case finds none.
        // Removing a file that is absent is no error.
        service_->clear_faults();
        service_->admin("DELETE", "/admin/stats");
        fs::remove(device_file());
        if (c.linked) {
            link();
        }
        if (!c.fault.is_null()) {
            service_->inject_fault(c.fault);
        }
        const auto run = run_helper(c.args);
        EXPECT_EQ(run.exit_code, 1) << c.label;
        EXPECT_EQ(run.lines, std::vector<std::string>{c.expected}) << c.label;
        // Without a device the helper must answer by itself, before any request goes out.
        if (!c.linked) {
            EXPECT_TRUE(no_traffic()) << c.label;
        }
    }
}

TEST_F(HelperCli, TriggersAreHandedOutOnce) {
    link("ann");
    service_->admin("POST", "/admin/triggers", {{"login", "ann"}, {"by", "mod_mia"}});
    auto run = run_helper({"--poll-triggers"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    json event = json::parse(run.lines.at(0));
    ASSERT_EQ(event["triggers"].size(), 1u) << run.lines[0];
    EXPECT_EQ(event["triggers"][0]["by"], "mod_mia");
    run = run_helper({"--poll-triggers"});
    // The same poll again finds an empty list and still succeeds; a trigger given twice would make
    // a second clip request.
    EXPECT_EQ(run.lines, std::vector<std::string>{R"({"event": "triggers", "triggers": []})"});
}

TEST_F(HelperCli, LogNamesEachRunWithPathsMasked) {
    run_helper(
        {"--recent", "--save-dir", (home_.path() / "out").string(), "--scene", "C:\\clips\\a.mp4"});
    // Fixes what stays as typed: a path with a lower-case drive letter, and a file directly under
    // a drive root. In the run before, C:\clips\a.mp4 and the save folder are replaced by <path>.
    run_helper({"--recent", "--scene", "c:\\clips\\a.mp4", "--layout", "E:\\a.mp4"});
    run_helper({"--chat-set", R"({"enabled": false})"});
    const std::string log = read_text(config() / "logs" / "helper.log");
    EXPECT_NE(log.find(" run --recent --save-dir <path> --scene <path>\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" run --recent --scene c:\\clips\\a.mp4 --layout E:\\a.mp4\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"( run --chat-set {"enabled": false})"), std::string::npos) << log;
    // Every line starts with the local time and milliseconds.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The prefix is 24 characters, as in "2000-01-02 03:04:05,678 ": date to index 9, space at
        // 10, comma at 19, milliseconds at 20 to 22, space at 23. The assertion ends the test
        // before a shorter line is indexed.
        ASSERT_GE(line.size(), 24u) << line;
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[10], ' ');
        EXPECT_EQ(line[19], ',') << line;
        EXPECT_EQ(line[23], ' ') << line;
    }
}

TEST_F(HelperCli, TheBearerTokenNeverReachesTheLogOrTheEvents) {
    // The token comes the Linker's way: a code the service approves at once.
    service_->configure({{"auto_approve", true}});
    std::string everything = run_helper({"--link", "--no-browser"}).out;
    service_->configure({{"auto_approve", false}});
    // The token has to be in device.json for this test, since the search at the end needs its real
    // value.
    const auto record = TokenStore(device_file()).load();
    ASSERT_TRUE(record) << everything;
    const std::string token = (*record)["device_token"].get<std::string>();
    // An empty string is found in any text, so the final check would fail without saying why.
    ASSERT_FALSE(token.empty());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--status"}, {"--chat-get"}, {"--poll-triggers"}, {"--chat-set", "{\"x\": 1}"}}) {
        everything += run_helper(args).out;
    }
    // Error paths build other messages than successful ones, so they are searched for the token
    // too.
    service_->inject_fault({{"path", "/api/addon"}, {"status", 500}, {"times", -1}});
    for (const auto& args : std::vector<std::vector<std::string>>{{"--status"}, {"--chat-get"}}) {
        everything += run_helper(args).out;
    }
    // Read last, so that the log covers the linking run and all six runs after it.
    everything += read_text(config() / "logs" / "helper.log");
    EXPECT_EQ(everything.find(token), std::string::npos);
}

TEST_F(HelperCli, AnUnexpectedFailureEndsAsAHelperErrorEvent) {
    // An output root that is a file: the output tree cannot be made.
    const fs::path blocker = home_.path() / "blocker";
    std::ofstream(blocker) << "x";
    const auto run = run_helper({"--recent", "--save-dir", blocker.string()});
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    const json event = json::parse(run.lines[0]);
    // Just event and error: an unexpected failure keeps the shape of an event, so the reader needs
    // no special case.
    EXPECT_EQ(event.size(), 2u);
    EXPECT_EQ(event["event"], "error");
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    // The text after it varies with the platform.
    EXPECT_EQ(event["error"].get<std::string>().rfind("helper error: ", 0), 0u) << run.lines[0];
    EXPECT_NE(read_text(config() / "logs" / "helper.log").find("helper crashed"),
              std::string::npos);
}

TEST_F(HelperCli, MissingOrDeadStandardOutputDoesNotStopTheHelper) {
    // What a careless parent gives the helper to write its events to.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string program;
    };
#if defined(_WIN32)
    // A small parent program that starts the given binary with the kind of standard output named
    // by its first argument.
    const std::string parent = KESTRUNE_STDOUT_PARENT;
    const Case cases[] = {
        {"no handle", {"none", testing::kestrune_binary(), "--unlink"}, parent},
        {"a pipe nobody reads", {"dead-pipe", testing::kestrune_binary(), "--unlink"}, parent},
    };
#else
    // Quoted because the shell splits the command, and the path may contain spaces. In the first
    // case exec replaces the shell, so the exit code is the helper's own.
    const std::string run_unlink = "\"" + testing::kestrune_binary() + "\" --unlink";
    const Case cases[] = {
        {"closed", {"-c", "exec 1>&- " + run_unlink}, "/bin/sh"},
        // The reader closes its end at once; pipefail gives the helper's own code.
        {"a pipe nobody reads",
         {"-c", "set -o pipefail; " + run_unlink + " | (exec 0<&-)"},
         "/bin/bash"},
    };
#endif
    // link() is repeated because each run deletes the record. With no output to read, the exit
    // code and the missing file are the proof that the command was carried out.
    for (const auto& c : cases) {
        link();
        testing::HelperProcess helper(c.args, env_, c.program);
        const int exit_code = helper.wait();
        EXPECT_EQ(exit_code, 0) << c.label << ": " << helper.err();
        EXPECT_FALSE(fs::exists(device_file())) << c.label;
    }
}

} // namespace
} // namespace kestrune
