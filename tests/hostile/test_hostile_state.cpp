// Broken local state and runs cut short: a helper killed mid-download, links
// planted at the names the helper writes, a FIFO where a file should be, a
// token that would smuggle in a header, device poll replies that are no record.
#include "files.hpp"
#include "hostile_fixture.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/storage.hpp"
#include "linking/linker.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <thread>

namespace kestrune::hostile {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Handler json_reply(int status, std::string body) {
    return fixed(reply(status, "application/json", body));
}

// Gives up after 600 steps of 50 ms, about 30 s. `ready` is called once more at the end, so it
// must stay true once it is. A failure ends this function, not the calling test.
void wait_for(const std::function<bool()>& ready) {
    for (int i = 0; i < 600 && !ready(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ready());
}

std::vector<std::string> process_args(HostileHome& home) {
    return {"--process", home.replay().string(), "--seconds", "10", "--scene", "obs"};
}

// Kills the helper in the middle of a download, then runs it again with a new clip. The second run
// must finish both: the parked clip by fetching c1 without a new upload, and its own as c2.
TEST(HostileState, KilledDuringDownloadResumesWithoutASecondUploadOrJunk) {
    HostileServer server;
    HostileHome home;
    home.link();
    std::atomic<int> uploads{0};
    server.route("GET /api/addon/me", json_reply(200, R"({"login": "x"})"));
    server.route("POST /api/addon/clips", [&](const Received&, Connection& connection) {
        // Ids follow the order of uploads, so c1 is the killed clip and c2 the second run's own.
        // The counter is atomic because handlers run on server threads.
        const std::string id = "c" + std::to_string(++uploads);
        connection.send(reply(201, "application/json", R"({"clip_id": ")" + id + "\"}"));
    });
    server.route("GET /api/addon/clips/*", [](const Received& request, Connection& connection) {
        // The last path part is the clip id and comes back in the download path:
        // /api/addon/clips/c1 leads to /dl/c1.
        const std::string id = request.path.substr(request.path.rfind('/') + 1);
        connection.send(
            reply(200, "application/json",
                  R"({"status": "done", "clips": [{"download_url": "/dl/)" + id + "\"}]}"));
    });
    // The first run's download stalls half way; it is killed there.
    server.route("GET /dl/c1", [](const Received&, Connection& connection) {
        connection.send(head(200, {"Content-Type: video/mp4", "Content-Length: 5000"}) +
                        mp4_bytes(5000).substr(0, 1000));
        // Keeps the connection open with 4000 bytes outstanding, so the helper is still waiting
        // for them when it is killed.
        connection.hold();
    });
    testing::HelperProcess first(process_args(home), home.env(server));
    wait_for([&] { return server.count("GET", "/dl/c1") == 1; });
    // The request is counted before its handler runs, so this leaves time for the first 1000 bytes
    // to reach the helper.
    std::this_thread::sleep_for(300ms);
    // SIGKILL cannot be caught, so no clean-up code of the helper runs.
    first.kill(SIGKILL);
    first.wait();

    const auto parked = home.parked();
    ASSERT_EQ(parked.size(), 1u);
    const json record = parse_or_discarded(testing::read_text(home.output("pending") / parked[0]));
    EXPECT_EQ(record["clip_id"], "c1") << "recorded before the first status poll";
    ASSERT_TRUE(record["reserved"].is_array()) << dump_line(record);
    const fs::path reserved(record["reserved"][0].get<std::string>());
    // The final name exists but is empty although 1000 bytes were sent; the record holds it so
    // that a later run can claim it.
    ASSERT_EQ(fs::file_size(reserved), 0u) << "the killed run left its reserved name";
    testing::HelperProcess recent({"--recent"}, home.env(server));
    EXPECT_EQ(recent.wait(30s), 0);
    EXPECT_EQ(recent.events().back()["items"], json::array()) << "no empty file, no .part";

    // Replaces the stalling handler of c1, so this time the download can finish.
    server.route("GET /dl/c1", fixed(reply(200, "video/mp4", mp4_bytes(5000))));
    server.route("GET /dl/c2", fixed(reply(200, "video/mp4", mp4_bytes(5000))));
    testing::HelperProcess second(process_args(home), home.env(server));
    EXPECT_EQ(second.wait(90s), 0) << second.err();
    EXPECT_EQ(second.events().back()["event"], "done") << second.out();

    EXPECT_EQ(uploads.load(), 2) << "the killed clip was not uploaded again";
    EXPECT_EQ(fs::file_size(reserved), 5000u) << "the resumed job took its own name";
    EXPECT_EQ(home.videos().size(), 2u);
    EXPECT_TRUE(home.junk_in_formatted().empty()) << "no empty name and no .part left";
    EXPECT_TRUE(home.parked().empty());
}

// Plants links to outside files at names the helper writes to, then makes a clip and a preview.
// Both runs must succeed with the links in place, and every target must keep its text.
TEST(HostileState, LinksPlantedAtPredictableNamesAreNotWrittenThrough) {
    HostileServer server;
    HostileHome home;
    home.link();
    const fs::path replay = home.replay();
    // One byte over the limit: the clip is re-encoded into ".upload.mp4".
    server.route(
        "GET /api/addon/me",
        json_reply(200, dump_line(json{{"login", "x"},
                                       {"limits", {{"max_bytes", fs::file_size(replay) - 1}}}})));
    server.route("POST /api/addon/clips", json_reply(201, R"({"clip_id": "c1"})"));
    server.route("GET /api/addon/clips/c1",
                 json_reply(200, R"({"status": "done", "clips": [{"download_url": "/dl/1"}]})"));
    server.route("GET /dl/1", fixed(reply(200, "video/mp4", mp4_bytes(4000))));
    server.route("GET /api/preview.png", fixed(reply(200, "image/png", "\x89PNG fake")));

    const fs::path outside = home.home().parent_path() / "outside";
    fs::create_directories(outside);
    std::vector<fs::path> targets;
    // Each link gets a target of its own, so a failure shows which one was written through; the
    // text is in the file before the link appears.
    auto plant = [&](const fs::path& link) {
        fs::create_directories(link.parent_path());
        const fs::path target = outside / ("target-" + std::to_string(targets.size()));
        std::ofstream(target) << "outside";
        fs::create_symlink(target, link);
        targets.push_back(target);
    };
    // The stamp is the time of saving: plant for the next seconds.
    const auto now = std::chrono::system_clock::now();
    // The stamp depends on when the helper saves, so 8 seconds with 3 names each are planted: 24
    // links, and 26 with the two below.
    for (int second = 0; second < 8; ++second) {
        const std::string stamp = pipeline::format_stamp(now + std::chrono::seconds(second));
        plant(home.output("formatted") / (stamp + "_Kestrune.mp4.part"));
        plant(home.output("raw") / (stamp + "_obs_raw.upload.mp4"));
        plant(home.output("pending") / ("." + stamp + "_obs_raw.mp4.json.lock"));
    }
    plant(home.config() / "logs" / "helper.log");
    plant(home.config() / "preview.png.part");

    testing::HelperProcess clip(process_args(home), home.env(server));
    EXPECT_EQ(clip.wait(90s), 0) << clip.err();
    EXPECT_EQ(clip.events().back()["event"], "done") << clip.out();
    testing::HelperProcess preview({"--preview"}, home.env(server));
    EXPECT_EQ(preview.wait(60s), 0);

    EXPECT_EQ(home.videos().size(), 1u);
    // Writing through a link would have changed or emptied its target.
    for (const auto& target : targets) {
        EXPECT_EQ(testing::read_text(target), "outside") << target;
    }
}

TEST(HostileState, FifoAsDeviceFileMeansNotLinked) {
    HostileServer server;
    HostileHome home;
    fs::create_directories(home.config());
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here;
    // the 30 s wait below bounds the run.
    ASSERT_EQ(::mkfifo((home.config() / "device.json").c_str(), 0600), 0);
    testing::HelperProcess status({"--status"}, home.env(server));
    EXPECT_EQ(status.wait(30s), 0) << "never blocked in open()";
    EXPECT_EQ(status.events().back(), (json{{"event", "status"}, {"linked", false}}));
}

TEST(HostileState, TokenThatWouldAddAHeaderIsNotSent) {
    HostileServer server;
    HostileHome home;
    // The route would answer well, so "linked": false has to come from the token and not from a
    // failed request.
    server.route("GET /api/addon/me", json_reply(200, R"({"login": "x"})"));
    home.link("tok\r\nX-Injected: yes");
    testing::HelperProcess status({"--status"}, home.env(server));
    EXPECT_EQ(status.wait(30s), 0);
    EXPECT_EQ(status.events().back()["linked"], false);
    for (const auto& request : server.received()) {
        EXPECT_EQ(request.headers.count("x-injected"), 0u) << request.target;
    }
}

TEST(HostileState, UnwritableQueueSaysTheClipIsKeptLocally) {
    HostileServer server;
    HostileHome home;
    home.link();
    server.route("GET /api/addon/me", json_reply(200, R"({"login": "x"})"));
    // The failed upload is what makes the helper turn to the queue.
    server.route("POST /api/addon/clips", json_reply(503, R"({"error": "busy"})"));
    // "pending" leads into /proc, where nothing can be created: an unwritable
    // folder even for root, for whom permission bits do not count.
    fs::create_directories(home.output("pending").parent_path());
    // A link needs a free name, so only the parent of "pending" was created above.
    fs::create_directory_symlink("/proc", home.output("pending"));
    testing::HelperProcess clip(process_args(home), home.env(server));
    EXPECT_EQ(clip.wait(90s), 1) << clip.out();
    const json last = clip.events().back();
    EXPECT_EQ(last["event"], "error");
    EXPECT_EQ(last["error"].get<std::string>().rfind("Clip kept locally", 0), 0u)
        << dump_line(last);
    // The error promises a kept clip, so the path it names must exist.
    EXPECT_TRUE(fs::exists(last["raw"].get<std::string>()));
}

// --- device poll replies ------------------------------------------------------

struct PollCase {
    const char* label;
    std::string body;
    bool links;
};

void PrintTo(const PollCase& c, std::ostream* out) {
    *out << c.label;
}

class DevicePoll : public ::testing::TestWithParam<PollCase> {};

// Runs the linker in this process against one poll reply and checks both its result and what the
// client reports as linked.
TEST_P(DevicePoll, OnlyAPrintableTokenLinks) {
    HostileServer server;
    server.route("POST /api/device/start",
                 json_reply(200, R"({"device_code": "d", "user_code": "U", "interval": 5,
                                     "expires_in": 900})"));
    server.route("POST /api/device/poll", json_reply(200, GetParam().body));
    testing::TempDir dir("kestrune-poll-");
    Kestrune::Options options;
    options.api = server.url();
    options.store = TokenStore(dir.path() / "device.json");
    options.log = [](const std::string&) {};
    const Kestrune client(std::move(options));

    linking::Linker::Options linker_options;
    // The start reply asks for 5 s between polls; a sleep that returns at once keeps the cases
    // fast.
    linker_options.sleep = [](double) {};
    linker_options.max_codes = 1;
    linking::Linker linker(client, "test", {}, {}, std::move(linker_options));
    const linking::LinkResult result = linker.run(false);
    EXPECT_EQ(result.has_value(), GetParam().links);
    EXPECT_EQ(client.linked().has_value(), GetParam().links);
}

// In the raw string \r\n stays an escape, which the JSON parser turns into a real line break
// inside the token. The first four bodies are valid JSON without a token at all.
INSTANTIATE_TEST_SUITE_P(
    Replies, DevicePoll,
    ::testing::Values(PollCase{"EmptyObject", "{}", false}, PollCase{"Array", "[1, 2]", false},
                      PollCase{"Null", "null", false}, PollCase{"Text", "\"str\"", false},
                      PollCase{"EmptyToken", R"({"device_token": ""})", false},
                      PollCase{"NumberToken", R"({"device_token": 5})", false},
                      PollCase{"HeaderInToken", R"({"device_token": "t\r\nX-Injected: yes"})",
                               false},
                      PollCase{"GoodToken", R"({"device_token": "tok", "login": "x"})", true}),
    [](const ::testing::TestParamInfo<PollCase>& row) { return std::string(row.param.label); });

} // namespace
} // namespace kestrune::hostile
