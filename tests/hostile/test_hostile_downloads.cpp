// A finished video is kept only when it is one: whole, playable, and no
// larger than any Short. Lying lengths and endless data fail the download
// (the job is parked) and leave nothing in "formatted".
#include "hostile_fixture.hpp"
#include "hostile_server.hpp"
#include "kestrune/client.hpp"
#include "kestrune/pipeline.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace kestrune::hostile {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t CAP = 1024 * 1024; // the largest video these downloads may give

struct DownloadCase {
    const char* label;
    Handler serve;
    const char* failure; // part of the BadDownload message; null: the video is kept
};

void PrintTo(const DownloadCase& c, std::ostream* out) {
    *out << c.label;
}

Handler with_length(std::size_t declared, std::string body) {
    return [=](const Received&, Connection& connection) {
        connection.send(
            head(200, {"Content-Type: video/mp4", "Content-Length: " + std::to_string(declared)}) +
            body);
    };
}

const DownloadCase DOWNLOAD_CASES[] = {
    {"WholeVideoIsKept", fixed(reply(200, "video/mp4", mp4_bytes(5000))), nullptr},
    // The length says 2000 bytes, the body goes on: libcurl stops at the
    // length, and the file ends inside its last box.
    {"LengthShorterThanTheBody", with_length(2000, mp4_bytes(5000)), "cut short"},
    {"DeclaredLengthOverTheCap", with_length(CAP + 1, mp4_bytes(5000)), "larger than any Short"},
    {"EndlessDataStopsAtTheCap",
     [](const Received&, Connection& connection) {
         if (connection.send(head(200, {"Content-Type: video/mp4"}) + mp4_bytes(200))) {
             connection.send_forever(std::string(65536, 'v'));
         }
     },
     "larger than any Short"},
    {"HeaderOnlyMp4IsNotAVideo", fixed(reply(200, "video/mp4", mp4_bytes(100))), "cut short"},
};

class HostileDownload : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(HostileDownload, KeepsOnlyAWholeVideoWithinTheCap) {
    const DownloadCase& c = GetParam();
    HostileServer server;
    server.route("GET /dl/1", c.serve);
    testing::TempDir temp;
    Kestrune::Options options;
    options.api = server.url();
    options.store.emplace(temp.path() / "device.json");
    options.root = temp.path();
    options.log = [](const std::string&) {};
    const Kestrune client(std::move(options));
    const fs::path raw = client.dirs().raw / "2024-05-01_21-07-33_obs_raw.mp4";
    const json reply{{"status", "done"}, {"clips", {{{"download_url", "/dl/1"}}}}};

    if (c.failure == nullptr) {
        const auto videos = client.download(reply, raw, "", nullptr, CAP);
        ASSERT_EQ(videos.size(), 1u);
        EXPECT_EQ(fs::file_size(videos[0]), 5000u);
        return;
    }
    try {
        (void)client.download(reply, raw, "", nullptr, CAP);
        ADD_FAILURE() << "the download was kept";
    } catch (const pipeline::BadDownload& failure) {
        EXPECT_NE(std::string(failure.what()).find(c.failure), std::string::npos) << failure.what();
    }
    EXPECT_TRUE(fs::is_empty(client.dirs().formatted)) << "no video, no .part, no reserved name";
}

INSTANTIATE_TEST_SUITE_P(Downloads, HostileDownload, ::testing::ValuesIn(DOWNLOAD_CASES),
                         [](const ::testing::TestParamInfo<DownloadCase>& row) {
                             return std::string(row.param.label);
                         });

} // namespace
} // namespace kestrune::hostile
