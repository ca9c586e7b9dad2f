// The engine's rules that a real OBS never shows on demand, against a local
// obs-websocket peer and on a fake clock: the replay-file polling, the
// Replay Buffer answers 500 and 604, and OBS going away after detection.
#include "engine/engine.hpp"
#include "engine/notices.hpp"
#include "engine/port_check.hpp"
#include "engine_fixture.hpp"
#include "kestrune/json_text.hpp"
#include "ws_test_server.hpp"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::EngineHome;
using kestrune::testing::ServerSide;
using kestrune::testing::WsTestServer;

// A clock that only the engine's own sleeps move.
struct FakeTime {
    // Starts at 0, so a test reads `now` directly as the seconds the engine has slept.
    double now = 0;
    // Called after `now` has moved, with the new time. It is looked up at each sleep, so a test
    // may set it after the engine is built.
    std::function<void(double)> on_sleep;
    void install(Engine::Options& options) {
        // Both lambdas keep `this`: the FakeTime must stay at its address for as long as the
        // engine can sleep or ask the time.
        options.clock = [this] { return now; };
        options.sleep = [this](double seconds) {
            now += seconds;
            if (on_sleep) {
                on_sleep(now);
            }
        };
    }
};

using Answer = std::function<json(const std::string& type, const json& data)>;

// Greets like obs-websocket 5 without a password, then answers each request
// with `answer`: an object is "responseData", {"fail": code} a failure,
// {"quit": "answered"} a success and then OBS quitting, {"quit": "at_once"}
// OBS quitting without an answer.
WsTestServer::Script obs_peer(Answer answer, std::shared_ptr<std::vector<std::string>> requests) {
    // The script serves one connection and holds `requests` by shared pointer, so the test can
    // still read the list once the script has ended.
    return [answer = std::move(answer), requests](ServerSide& side) {
        side.send(R"({"op": 0, "d": {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1}})");
        // The greeting carries no authentication challenge, and whatever the client sends first is
        // accepted as its identification without being looked at.
        if (!side.receive()) {
            return;
        }
        side.send(R"({"op": 2, "d": {"negotiatedRpcVersion": 1}})");
        while (auto message = side.receive()) {
            const json request = json::parse(*message)["d"];
            const std::string type = request["requestType"];
            // Profile writes are recorded with their data, so a test can compare the section, name
            // and value; other requests are recorded by type alone.
            requests->push_back(
                type == "SetProfileParameter" ? type + " " + request["requestData"].dump() : type);
            const json reply = answer(type, request["requestData"]);
            json d{{"requestType", type}, {"requestId", request["requestId"]}};
            // "quit" and "fail" are reserved keys: an answer that holds either is never sent as
            // "responseData". "quit" is looked at first and ends the script, so OBS cannot be
            // reached on this connection again.
            if (reply.contains("quit")) {
                // With "at_once" this block is skipped and the client sees the connection close
                // while its request is still open.
                if (reply["quit"] == "answered") {
                    d["requestStatus"] = {{"result", true}, {"code", 100}};
                    side.send(json{{"op", 7}, {"d", d}}.dump());
                }
                side.close(1001, "Server stopping.");
                return;
            }
            if (reply.contains("fail")) {
                d["requestStatus"] = {
                    {"result", false}, {"code", reply["fail"]}, {"comment", "no"}};
            } else {
                d["requestStatus"] = {{"result", true}, {"code", 100}};
                d["responseData"] = reply;
            }
            side.send(json{{"op", 7}, {"d", d}}.dump());
        }
    };
}

json active(bool on) {
    return json{{"outputActive", on}};
}

// An engine that finds "OBS" on the test peer's port.
struct PeerEngine {
    // The order of the members matters: `engine` is declared last and so destroyed first, while
    // the settings and the fake clock that its options refer to still exist.
    EngineHome home;
    FakeTime time;
    std::unique_ptr<Engine> engine;

    explicit PeerEngine(int port) {
        // The settings hold the peer's port before the engine is built, and the output goes below
        // the test's own home.
        home.settings->set(json{{"obs_port", port}, {"save_dir", home.output_root().string()}});
        auto options = home.options();
        // Every port but the peer's looks closed, so nothing else that runs on the machine can be
        // detected.
        options.port_open = [port](int asked) { return asked == port; };
        time.install(options);
        engine = std::make_unique<Engine>(home.settings, options);
    }
};

// --- saving a replay: which file OBS names, and when it is taken ----------

struct SaveCase {
    // Also the name of the case in the test's output, so it is limited to letters, digits and
    // underscores.
    const char* label;
    bool new_name;       // OBS names a different file after the save
    int grow_every_poll; // bytes the file grows at each poll
    // Only used with `new_name`, as no new file is written without it.
    int initial_size;    // bytes in the file when OBS names it
    bool taken;
};

// GoogleTest finds this by argument-dependent lookup and prints the label on a failure instead of
// the bytes of the row.
void PrintTo(const SaveCase& row, std::ostream* out) {
    *out << row.label;
}

class ObsClipSave : public ::testing::TestWithParam<SaveCase> {};

// The peer changes the file on disk and the name it reports, while the fake clock's hook lets the
// file grow between two polls. A clip is taken only if the name is new and the size is above zero
// and unchanged from one poll to the next.
TEST_P(ObsClipSave, TakesOnlyANewFileThatHeldItsSize) {
    const SaveCase& row = GetParam();
    kestrune::testing::TempDir files("kestrune-replays-");
    const fs::path old_file = files / "old.mkv";
    const fs::path new_file = files / "new.mkv";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the engine looks at it.
    std::ofstream(old_file) << "old replay";
    bool saved = false;
    auto requests = std::make_shared<std::vector<std::string>>();
    WsTestServer server(obs_peer(
        [&](const std::string& type, const json&) -> json {
            if (type == "GetReplayBufferStatus") {
                return active(true);
            }
            if (type == "SaveReplayBuffer") {
                saved = true;
                if (row.new_name) {
                    // The file is written before the answer goes out, so it exists by the time OBS
                    // can name it.
                    std::ofstream(new_file) << std::string(row.initial_size, 'x');
                }
                return json::object();
            }
            if (type == "GetLastReplayBufferReplay") {
                // Before the save the old file is named even when `new_name` is set, as OBS would
                // still report the replay before this one.
                const bool named = saved && row.new_name;
                return json{{"savedReplayPath", (named ? new_file : old_file).string()}};
            }
            // Other requests fail, so a save that is expected to work must get by without them.
            return json{{"fail", 204}};
        },
        requests));
    PeerEngine peer(server.port());
    peer.home.link(json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
    peer.time.on_sleep = [&](double) {
        // Opening with `app` would create a missing file, so the check keeps the replay from
        // appearing before the save. With 100 bytes per poll the sizes run 2000, 2100, 2200 and no
        // two polls see the same one.
        if (row.grow_every_poll > 0 && fs::exists(new_file)) {
            std::ofstream(new_file, std::ios::app) << std::string(row.grow_every_poll, 'y');
        }
    };

    if (row.taken) {
        EXPECT_EQ(peer.engine->obs_clip(), new_file);
        // Named at the first poll, the same size at the second.
        EXPECT_DOUBLE_EQ(peer.time.now, 1.0);
    } else {
        // The failing rows go through clip_that, which turns the failure into a result and a
        // notification; the row that succeeds calls obs_clip directly for the path.
        const json result = peer.engine->clip_that();
        EXPECT_EQ(result, json::parse(R"({"status": "error",
                                          "error": "OBS didn't report a saved replay"})"));
        EXPECT_TRUE(
            peer.home.notes->has("Couldn't save the clip: OBS didn't report a saved replay"))
            << peer.home.notes->text();
        // Together the two bounds say that the engine uses its whole timeout and then stops within
        // a second of it.
        EXPECT_GE(peer.time.now, OBS_SAVE_TIMEOUT_S);
        EXPECT_LT(peer.time.now, OBS_SAVE_TIMEOUT_S + 1);
        // A failed save drops the client, so the next clip reconnects.
        EXPECT_EQ(peer.engine->obs(), nullptr);
    }
    // The engine goes before the server is finished: the peer's script stays in its receive loop
    // until the client's side is closed.
    peer.engine.reset();
    (void)server.finish();
    EXPECT_EQ(server.failure(), "");
    ASSERT_GE(requests->size(), 4U);
    // Polling repeats the question for the file's name, never the save itself, which would make
    // OBS write another replay.
    EXPECT_EQ(std::count(requests->begin(), requests->end(), "SaveReplayBuffer"), 1);
}

// "file_stays_empty" has a steady size of 0 at each poll and is still refused, so an unchanged
// size alone is not enough. "same_name_as_before" is refused because the peer goes on naming
// old.mkv.
INSTANTIATE_TEST_SUITE_P(Table, ObsClipSave,
                         ::testing::Values(SaveCase{"new_file_settled", true, 0, 2000, true},
                                           SaveCase{"same_name_as_before", false, 0, 0, false},
                                           SaveCase{"file_keeps_growing", true, 100, 2000, false},
                                           SaveCase{"file_stays_empty", true, 0, 0, false}),
                         [](const ::testing::TestParamInfo<SaveCase>& row) {
                             return std::string(row.param.label);
                         });

// --- OBS quitting while it saves -------------------------------------------

struct QuitCase {
    const char* label;
    // Passed on as the "quit" value of obs_peer: "answered" or "at_once".
    const char* quit;      // how OBS quits at SaveReplayBuffer
    // When false the request fails, and the folder has to be derived from the path of the last
    // replay.
    bool record_directory; // OBS answers GetRecordDirectory
    bool writes_file;      // the replay appears in the folder after the quit
    // Counts from the second sleep on, as the first one creates the file.
    int grow_every_poll;   // bytes it grows at each poll
    bool taken;
};

void PrintTo(const QuitCase& row, std::ostream* out) {
    *out << row.label;
}

class ObsQuitsWhileSaving : public ::testing::TestWithParam<QuitCase> {};

// With the connection gone nobody can name the new file, so the engine has to find it in the
// folder. It must pass over the replay that was there before and the text file, and still wait for
// the size to settle.
TEST_P(ObsQuitsWhileSaving, TheReplayItWroteIsTakenOnceSettled) {
    const QuitCase& row = GetParam();
    kestrune::testing::TempDir files("kestrune-replays-");
    const fs::path old_file = files / "Replay 2026-12-31 10-00-00.mkv";
    const fs::path new_file = files / "Replay 2026-12-31 10-05-00.mkv";
    std::ofstream(old_file) << "old replay";
    // A file that is no video lies in the watched folder, so being there is not enough to be taken
    // for a replay.
    std::ofstream(files / "notes.txt") << "not a video";
    auto requests = std::make_shared<std::vector<std::string>>();
    WsTestServer server(obs_peer(
        [&](const std::string& type, const json&) -> json {
            if (type == "GetReplayBufferStatus") {
                return active(true);
            }
            if (type == "GetRecordDirectory") {
                // Both ways lead to the same folder: `old_file`, which the peer names as the last
                // replay, lies in it too.
                return row.record_directory ? json{{"recordDirectory", files.path().string()}}
                                            : json{{"fail", 204}};
            }
            if (type == "GetLastReplayBufferReplay") {
                return json{{"savedReplayPath", old_file.string()}};
            }
            if (type == "SaveReplayBuffer") {
                return json{{"quit", row.quit}};
            }
            return json{{"fail", 204}};
        },
        requests));
    PeerEngine peer(server.port());
    peer.home.link(json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
    // The first sleep creates the file with 2000 bytes and later ones add `grow_every_poll`. With
    // 0 the second and third look see 2000 both times; with 100 they see 2000 and then 2100, and
    // so on until the timeout.
    peer.time.on_sleep = [&](double) {
        if (!row.writes_file) {
            return;
        }
        if (!fs::exists(new_file)) {
            std::ofstream(new_file) << std::string(2000, 'x');
        } else if (row.grow_every_poll > 0) {
            std::ofstream(new_file, std::ios::app) << std::string(row.grow_every_poll, 'y');
        }
    };

    if (row.taken) {
        EXPECT_EQ(peer.engine->obs_clip(), new_file);
        EXPECT_EQ(peer.engine->obs(), nullptr) << "the closed connection is dropped";
    } else {
        const json result = peer.engine->clip_that();
        const std::string expected(notices::obs_closed_while_saving);
        EXPECT_EQ(result, (json{{"status", "error"}, {"error", expected}}));
        // Comparing the whole list also shows that the failure is reported once, not again for the
        // lost connection.
        EXPECT_EQ(peer.home.notes->all(),
                  std::vector<std::string>{"Couldn't save the clip: " + expected});
        EXPECT_GE(peer.time.now, OBS_SAVE_TIMEOUT_S);
    }
    peer.engine.reset();
    (void)server.finish();
    EXPECT_EQ(server.failure(), "");
    // A save whose answer never came is not sent again.
    EXPECT_EQ(std::count(requests->begin(), requests->end(), "SaveReplayBuffer"), 1);
}

// "folder_from_the_last_replay" is the row where GetRecordDirectory fails. "nothing_written" and
// "file_keeps_growing" both end at the timeout with the same message.
INSTANTIATE_TEST_SUITE_P(
    Table, ObsQuitsWhileSaving,
    ::testing::Values(QuitCase{"answered_then_quit", "answered", true, true, 0, true},
                      QuitCase{"quit_before_answering", "at_once", true, true, 0, true},
                      QuitCase{"folder_from_the_last_replay", "answered", false, true, 0, true},
                      QuitCase{"nothing_written", "answered", true, false, 0, false},
                      QuitCase{"file_keeps_growing", "answered", true, true, 100, false}),
    [](const ::testing::TestParamInfo<QuitCase>& row) { return std::string(row.param.label); });

// A password OBS refuses: each password OBS's files hold is tried, the one
// the running OBS's version reads first, and the one that works is kept.
struct PasswordCase {
    const char* label;
    // The password in Kestrune's own settings, which is tried before those in OBS's files.
    const char* stored;
    bool json_holds_it; // the accepted password is in config.json, else in global.ini
    // OBS's version as one number, major << 24 | minor << 16 | patch: 29.0.2 is 486539264 + 2 =
    // 486539266, and 29.1.0 is 486539264 + 65536 = 486604800.
    const char* last_version;
    // The passwords in the exact order they are expected, ending with the accepted one.
    std::vector<std::string> tried;
};

void PrintTo(const PasswordCase& row, std::ostream* out) {
    *out << row.label;
}

class RefusedPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(RefusedPassword, TriesEachPasswordOBSsFilesHold) {
    const PasswordCase& row = GetParam();
    auto requests = std::make_shared<std::vector<std::string>>();
    WsTestServer server(obs_peer(
        [](const std::string& type, const json&) -> json {
            // connect_obs also prepares the Replay Buffer; reporting it as running leaves nothing
            // to switch on or start.
            return type == "GetReplayBufferStatus" ? active(true) : json::object();
        },
        requests));
    EngineHome home;
    home.settings->set(json{{"obs_port", server.port()}, {"obs_password", row.stored}});
    const fs::path obs_dir = home.dir / "obs-studio";
    fs::create_directories(obs_dir / "plugin_config" / "obs-websocket");
    // One file gets "right" and the other "stale", so which file was read shows in the list of
    // tried passwords.
    std::ofstream(obs_dir / "plugin_config" / "obs-websocket" / "config.json") << json{
        {"server_enabled", true},
        {"server_password", row.json_holds_it ? "right" : "stale"}}.dump();
    std::ofstream(obs_dir / "global.ini")
        << "[General]\nLastVersion=" << row.last_version
        << "\n\n[OBSWebSocket]\nServerEnabled=true\nServerPassword="
        << (row.json_holds_it ? "stale" : "right") << "\n";
    auto options = home.options();
    options.port_open = [](int) { return true; };
    std::vector<std::string> tried;
    // The peer asks for no password, so the refusal is made here: a wrong one throws before any
    // connection is opened, and only "right" reaches the peer.
    options.obs = [&tried](int port, const std::string& password) {
        tried.push_back(password);
        if (password != "right") {
            throw obsws::AuthError("authentication failed");
        }
        auto client = std::make_shared<obsws::OBSClient>("127.0.0.1", port, password);
        client->connect();
        return client;
    };
    Engine engine(home.settings, options);
    EXPECT_NE(engine.connect_obs(), nullptr);
    // The password that worked replaces the stored one, so the next connection starts with it.
    EXPECT_EQ(home.settings->text("obs_password"), "right");
    EXPECT_EQ(tried, row.tried);
    // This engine lives until the end of the test, so its client is dropped by hand to let the
    // peer's script end before the server is finished.
    engine.drop_obs();
    (void)server.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPassword,
    ::testing::Values(
        // OBS 29.0.2 keeps it in global.ini: tried before the stale config.json.
        PasswordCase{"obs_29_0_global_ini_first", "old", false, "486539266", {"old", "right"}},
        // OBS 29.1 reads config.json; the INI's password is the fallback.
        PasswordCase{"obs_29_1_json_first", "old", true, "486604800", {"old", "right"}},
        // The version says config.json, but the password is in global.ini.
        PasswordCase{
            "other_source_when_refused", "old", false, "486604800", {"old", "stale", "right"}},
        // A stored password equal to a file's is not tried twice.
        PasswordCase{"stored_is_the_stale_one", "stale", false, "486604800", {"stale", "right"}}),
    [](const ::testing::TestParamInfo<PasswordCase>& row) { return std::string(row.param.label); });

// --- preparing the Replay Buffer -------------------------------------------

struct PrepareCase {
    const char* label;
    json status; // answer to GetReplayBufferStatus
    json start;  // answer to StartReplayBuffer
    ReplayBuffer expected;
    bool restart_needed;
    // Two profile sections with two parameters each make 4. Zero means that neither the profile
    // nor the start is touched.
    std::size_t set_requests;
};

void PrintTo(const PrepareCase& row, std::ostream* out) {
    *out << row.label;
}

class PrepareReplayBuffer : public ::testing::TestWithParam<PrepareCase> {};

// The peer keeps no state: it gives the same status after a start as before it. Each call to
// prepare therefore goes through the same exchange, which lets the test compare the second call
// with the one made inside connect_obs.
TEST_P(PrepareReplayBuffer, SwitchesTheProfileOnAndStartsIt) {
    const PrepareCase& row = GetParam();
    auto requests = std::make_shared<std::vector<std::string>>();
    WsTestServer server(obs_peer(
        [&](const std::string& type, const json&) -> json {
            if (type == "GetReplayBufferStatus") {
                return row.status;
            }
            if (type == "StartReplayBuffer") {
                return row.start;
            }
            // Every SetProfileParameter succeeds, so the outcome depends on the status and start
            // answers alone.
            return json::object();
        },
        requests));
    PeerEngine peer(server.port());
    // connect_obs prepares the Replay Buffer itself.
    ASSERT_NE(peer.engine->connect_obs(), nullptr);
    // Asked before the direct call below, so it shows what connect_obs found by itself.
    EXPECT_EQ(peer.engine->restart_needed(), row.restart_needed);
    EXPECT_EQ(peer.engine->prepare_replay_buffer(), row.expected);
    peer.engine.reset();
    (void)server.finish();
    EXPECT_EQ(server.failure(), "");

    // A running Replay Buffer takes this single request; otherwise six are expected: the status,
    // four profile writes and the start.
    std::vector<std::string> expected{"GetReplayBufferStatus"};
    if (row.set_requests > 0) {
        // Both output modes are written, in this order, whichever one the profile uses; the engine
        // doesn't ask first.
        for (const char* section : {"SimpleOutput", "AdvOut"}) {
            expected.push_back(std::string("SetProfileParameter ") +
                               json{{"parameterCategory", section},
                                    {"parameterName", "RecRB"},
                                    {"parameterValue", "true"}}
                                   .dump());
            expected.push_back(std::string("SetProfileParameter ") +
                               json{{"parameterCategory", section},
                                    {"parameterName", "RecRBTime"},
                                    {"parameterValue", "120"}}
                                   .dump());
        }
        // The start comes after the writes, since the profile has to have the Replay Buffer on
        // before it can run.
        expected.push_back("StartReplayBuffer");
    }
    // The same exchange twice: once by connect_obs, once asked directly.
    std::vector<std::string> twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    // Equality of the full lists also rules out extra requests and a different order.
    EXPECT_EQ(*requests, twice);
}

// Failure 500 on the start counts as running, because the wanted state is already there. Failure
// 604 can't be cured by starting again, so it asks for a restart of OBS.
INSTANTIATE_TEST_SUITE_P(
    Table, PrepareReplayBuffer,
    ::testing::Values(PrepareCase{"already_running", active(true), json::object(),
                                  ReplayBuffer::running, false, 0},
                      PrepareCase{"stopped", active(false), json::object(), ReplayBuffer::started,
                                  false, 4},
                      PrepareCase{"start_says_already_running", active(false), json{{"fail", 500}},
                                  ReplayBuffer::running, false, 4},
                      // OBS 29 started with the Replay Buffer off in its profile has no
                      // such output at all: the status fails as well as the start.
                      PrepareCase{"output_missing_until_restart", json{{"fail", 604}},
                                  json{{"fail", 604}}, ReplayBuffer::restart_obs, true, 4}),
    [](const ::testing::TestParamInfo<PrepareCase>& row) { return std::string(row.param.label); });

// The connection itself works here; only the Replay Buffer is missing. The clip has to end with
// the restart message, without a save that could not succeed.
TEST(ClipThat, ObsThatNeedsARestartSaysSoAndSavesNothing) {
    auto requests = std::make_shared<std::vector<std::string>>();
    WsTestServer server(obs_peer(
        [](const std::string& type, const json&) -> json {
            return type == "GetReplayBufferStatus" || type == "StartReplayBuffer"
                       ? json{{"fail", 604}}
                       : json::object();
        },
        requests));
    PeerEngine peer(server.port());
    peer.home.link(json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
    const json result = peer.engine->clip_that();
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["error"], std::string(notices::replay_buffer_needs_restart));
    EXPECT_TRUE(peer.engine->restart_needed());
    EXPECT_EQ(std::count(requests->begin(), requests->end(), "SaveReplayBuffer"), 0);
    peer.engine.reset();
    (void)server.finish();
}

// --- OBS goes away between detection and connection ------------------------

TEST(ClipThat, ObsPortClosingAfterDetectionIsAnError) {
    EngineHome home;
    home.link(json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
    auto options = home.options();
    // The first question about a port gets true and all later ones false, so the number and order
    // of the engine's port checks matter to this test.
    int asked = 0;
    // Found by detect, gone when obs_clip connects.
    options.port_open = [&asked](int) { return ++asked == 1; };
    // The port check has to stop the engine before it builds a client; reaching this factory fails
    // the test.
    options.obs = [](int, const std::string&) -> std::shared_ptr<obsws::OBSClient> {
        ADD_FAILURE() << "connected although nothing listens";
        return nullptr;
    };
    Engine engine(home.settings, options);
    const json result = engine.clip_that();
    EXPECT_EQ(result, (json{{"status", "error"}, {"error", std::string(notices::obs_went_away)}}));
    EXPECT_EQ(home.notes->all(), std::vector<std::string>{"Couldn't save the clip: " +
                                                          std::string(notices::obs_went_away)});
    // Losing OBS during one clip does not undo what was detected.
    EXPECT_EQ(engine.mode(), Mode::obs);
}

TEST(ClipThat, NothingRunningNamesTheRestartWhenOneIsNeeded) {
    EngineHome home;
    // The folder alone makes OBS count as installed; without it ensure_websocket_config answers
    // no_obs.
    fs::create_directories(home.dir / "obs-studio");
    home.settings->set("obs_password", "chosen");
    auto options = home.options();
    options.port_open = [](int) { return false; };
    Engine engine(home.settings, options);
    EXPECT_EQ(engine.clip_that(), (json{{"status", "no_app"}}));
    // The first call writes the configuration, which OBS only reads when it starts, hence the
    // restart.
    EXPECT_EQ(engine.ensure_websocket_config(), WebsocketSetup::restart_obs);
    EXPECT_TRUE(engine.restart_needed());
    EXPECT_EQ(engine.clip_that(), (json{{"status", "no_app"}}));
    // The two clips return the same status and differ only in the notification, which names the
    // restart once one is needed.
    EXPECT_EQ(home.notes->all(),
              (std::vector<std::string>{
                  "Start OBS or Meld Studio first",
                  "Start OBS or Meld Studio first (restart OBS once so Kestrune can connect)"}));
    EXPECT_EQ(home.settings->text("obs_password"), "chosen");
    // A second call finds the configuration already in place and asks for nothing more.
    EXPECT_EQ(engine.ensure_websocket_config(), WebsocketSetup::ok);
}

TEST(EnsureWebsocketConfig, LeavesARunningObsAndAMissingOneAlone) {
    EngineHome home;
    auto options = home.options();
    bool running = true;
    // Captured by reference, so the test can let OBS stop between two calls on the same engine.
    options.obs_running = [&running] { return running; };
    Engine engine(home.settings, options);
    // Without the folder the answer is no_obs even though `running` is true.
    EXPECT_EQ(engine.ensure_websocket_config(), WebsocketSetup::no_obs);
    fs::create_directories(home.dir / "obs-studio");
    EXPECT_EQ(engine.ensure_websocket_config(), WebsocketSetup::close_obs);
    // Nothing may be written while OBS runs, not even the folder for the configuration.
    EXPECT_FALSE(fs::exists(home.dir / "obs-studio" / "plugin_config"));
    running = false;
    EXPECT_EQ(engine.ensure_websocket_config(), WebsocketSetup::restart_obs);
}

TEST(PortOpen, SaysWhetherSomethingListens) {
    // A listening socket is enough: the check must not depend on a WebSocket greeting.
    const auto server = WsTestServer::silent();
    EXPECT_TRUE(port_open(server->port()));
    EXPECT_FALSE(port_open(kestrune::testing::free_port()));
    EXPECT_FALSE(port_open(0));
}

} // namespace
} // namespace kestrune::engine

namespace kestrune::engine {
namespace {

// The status loop drops the client while a clip thread still holds it: the
// clip thread's next request fails cleanly instead of touching freed memory.
TEST(SharedClient, DroppedByAnotherThreadWhileAClipUsesIt) {
    auto requests = std::make_shared<std::vector<std::string>>();
    WsTestServer server(obs_peer(
        [](const std::string& type, const json&) -> json {
            if (type == "GetReplayBufferStatus") {
                return active(true);
            }
            if (type == "GetLastReplayBufferReplay") {
                // The name stays the same after the save, which keeps the clip polling, and its
                // folder doesn't exist, so the later search on disk finds nothing.
                return json{{"savedReplayPath", "/nonexistent/old.mkv"}};
            }
            return json::object();
        },
        requests));
    PeerEngine peer(server.port());
    peer.home.link(json{{"device_token", "t"}, {"device_id", "d"}, {"login", "me"}});
    std::mutex mutex;
    std::condition_variable changed;
    bool polling = false;
    bool dropped = false;
    // Runs on the clip thread inside the engine's sleep. The first sleep reports that polling has
    // begun and blocks until the client is dropped; later sleeps find `polling` set and return at
    // once, so the timeout passes on the fake clock.
    peer.time.on_sleep = [&](double) {
        std::unique_lock lock(mutex);
        if (!polling) {
            polling = true;
            changed.notify_all();
            changed.wait(lock, [&] { return dropped; });
        }
    };
    json result;
    // `result` is written on this thread and read only after the join, so it needs no lock.
    std::thread clip([&] { result = peer.engine->clip_that(); });
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a clip thread that got to its sleep first, when the
        // notification has already gone by.
        changed.wait(lock, [&] { return polling; });
    }
    // The clip thread is parked in its sleep now, in the middle of the save and between two
    // requests.
    peer.engine->drop_obs();
    EXPECT_EQ(peer.engine->obs(), nullptr);
    {
        // Set under the mutex, so the change can't fall between the waiting thread's check and its
        // wait and be missed.
        const std::lock_guard lock(mutex);
        dropped = true;
    }
    changed.notify_all();
    clip.join();
    EXPECT_EQ(result["status"], "error");
    // Dropped means OBS stopped answering: the replay folder was watched in vain.
    EXPECT_EQ(result["error"], std::string(notices::obs_closed_while_saving));
    peer.engine.reset();
    (void)server.finish();
}

} // namespace
} // namespace kestrune::engine
