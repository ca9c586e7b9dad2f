// Processing: real Shorts from ffmpeg, captions and silence, trimming, statuses.
#include "helpers.hpp"
#include "temp_dir.hpp"
#include "test_media.hpp"
#include "test_names.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <set>

namespace refsvc_test {
namespace {

using kestrune::testing::Audio;
using kestrune::testing::make_clip;
using kestrune::testing::probe;
using kestrune::testing::stream_of;
using kestrune::testing::TempDir;
using nlohmann::json;

// The probe gives the duration as text, hence the conversion; a missing value throws and fails the
// test.
double duration_of(const json& probed) {
    return std::stod(probed["format"]["duration"].get<std::string>());
}

// One clip to process: its sound, the query sent with the upload, and the captions value expected
// in the result.
struct ShortCase {
    const char* label;
    Audio audio;
    const char* query;
    const char* captions;
};

void PrintTo(const ShortCase& row, std::ostream* os) {
    *os << row.label;
}

// Takes each case the whole way a client goes: make a clip, upload it, wait for the final status,
// download the video, and probe the file for its real format.
class Short : public ::testing::TestWithParam<ShortCase> {};

TEST_P(Short, IsAVerticalH264AacMp4WithTheRightCaptions) {
    const ShortCase& c = GetParam();
    TempDir tmp;
    make_clip(tmp / "in.mp4", 2.0, c.audio);
    RefService svc;
    const std::string token = svc.create_device()["device_token"];
    const HttpReply up = upload(svc, token, tmp / "in.mp4", c.query);
    ASSERT_EQ(up.status, 201) << up.body;
    const json done = wait_final(svc, token, up.json()["clip_id"]);
    ASSERT_EQ(done["status"], "done") << done.dump();
    ASSERT_EQ(done["clips"].size(), 1u);
    const json video = done["clips"][0];
    EXPECT_EQ(video["captions"], c.captions);
    EXPECT_TRUE(video["title"].is_string());
    const std::string url = video["download_url"];
    // rfind with position 0 looks only at the start of the text, so 0 means that it begins with
    // /files/. The relative form can be passed to request as it is.
    ASSERT_EQ(url.rfind("/files/", 0), 0u) << url;

    const HttpReply file = svc.request("GET", url);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.headers.find("Content-Type")->second, "video/mp4");
    EXPECT_EQ(std::stoul(file.headers.find("Content-Length")->second), file.body.size());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before probe reads it.
    std::ofstream(tmp / "out.mp4", std::ios::binary) << file.body;
    const json p = probe(tmp / "out.mp4");
    const json v = stream_of(p, "video");
    const json a = stream_of(p, "audio");
    ASSERT_FALSE(v.is_null());
    // This holds for the no_audio case too: a clip without any sound still has to come out with an
    // audio track.
    ASSERT_FALSE(a.is_null());
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], 1080);
    EXPECT_EQ(v["height"], 1920);
    EXPECT_EQ(v["pix_fmt"], "yuv420p");
    EXPECT_EQ(a["codec_name"], "aac");
    // Half a second of tolerance leaves room for encoder padding and frame rounding.
    EXPECT_NEAR(duration_of(p), 2.0, 0.5);
}

// Silence and a missing audio track give the same captions value, while style=none gives "none"
// even though the clip has sound. The tone rows cover both a query with few options and one that
// also sets font and caption position.
INSTANTIATE_TEST_SUITE_P(
    Cases, Short,
    ::testing::Values(ShortCase{"tone", Audio::tone, "layout=vtuber-bubble&style=onyx", "burned"},
                      ShortCase{"tone_split", Audio::tone,
                                "layout=podcast&style=neon&font=bangers&caption_position=top",
                                "burned"},
                      ShortCase{"silence", Audio::silence, "layout=gameplay", "skipped_no_speech"},
                      ShortCase{"no_audio", Audio::none, "layout=facecam", "skipped_no_speech"},
                      ShortCase{"captions_off", Audio::tone, "layout=vtuber&style=none", "none"}),
    kestrune::testing::RowLabel{});

TEST(Processing, KeepLastTrimsOnTheServer) {
    TempDir tmp;
    make_clip(tmp / "in.mp4", 6.0, Audio::tone);
    RefService svc;
    const std::string token = svc.create_device()["device_token"];
    // Asks for the last 2 of 6 seconds, through a header rather than the query.
    const HttpReply up =
        upload(svc, token, tmp / "in.mp4", "layout=gameplay", {{"X-Clip-Keep-Last", "2"}});
    ASSERT_EQ(up.status, 201);
    const json done = wait_final(svc, token, up.json()["clip_id"]);
    ASSERT_EQ(done["status"], "done") << done.dump();
    std::ofstream(tmp / "out.mp4", std::ios::binary)
        << svc.request("GET", done["clips"][0]["download_url"]).body;
    // An untrimmed video of about 6 seconds is far outside 2.0 plus or minus 0.4. Only the length
    // is checked, not which part of the clip was kept.
    EXPECT_NEAR(duration_of(probe(tmp / "out.mp4")), 2.0, 0.4);
}

TEST(Processing, StatusPassesThroughNonFinalValues) {
    // --hold keeps clips in the queue, so the non-final status can be read without racing a
    // worker.
    RefService svc({"--hold"});
    const std::string token = svc.create_device()["device_token"];
    TempDir tmp;
    make_clip(tmp / "in.mp4", 1.0, Audio::none, "160x120");
    const std::string id = upload(svc, token, tmp / "in.mp4").json()["clip_id"];
    // The client's view and the admin's view of the clip have to agree.
    EXPECT_EQ(svc.authed("GET", "/api/addon/clips/" + id, token).json()["status"], "queued");
    EXPECT_EQ(svc.admin("GET", "/admin/clips/" + id)["status"], "queued");
    // Lifting the hold at run time must release the clip that is already waiting, not just later
    // ones.
    svc.configure({{"hold", false}});
    EXPECT_EQ(wait_final(svc, token, id)["status"], "done");
}

// The parameter is both the configured status and the one expected back.
class FinalStatus : public ::testing::TestWithParam<const char*> {};

TEST_P(FinalStatus, EndsAsConfiguredWithAnErrorText) {
    RefService svc({"--final-status", GetParam()});
    const std::string token = svc.create_device()["device_token"];
    // One letter is no video, so "failed" could also come from reading it; the needs_review case
    // shows that the configured status decides.
    const HttpReply up = svc.authed("POST", "/api/addon/clips", token, "x", "video/mp4");
    ASSERT_EQ(up.status, 201);
    const json done = wait_final(svc, token, up.json()["clip_id"]);
    EXPECT_EQ(done["status"], GetParam());
    EXPECT_TRUE(done["error"].is_string());
    // A clip that did not end as done offers no videos, and its reason is in the error text.
    EXPECT_TRUE(done["clips"].empty());
}

// The statuses double as test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Statuses, FinalStatus, ::testing::Values("failed", "needs_review"),
                         [](const auto& row) { return std::string(row.param); });

TEST(Processing, UnreadableUploadFails) {
    RefService svc;
    const std::string token = svc.create_device()["device_token"];
    // The upload itself still yields a clip id; that the content is unreadable shows only later,
    // in the status of the clip.
    const HttpReply up = svc.authed("POST", "/api/addon/clips", token, "not a video", "video/mp4");
    const json done = wait_final(svc, token, up.json()["clip_id"]);
    EXPECT_EQ(done["status"], "failed");
    EXPECT_FALSE(done["error"].get<std::string>().empty());
}

// The extra arguments of a case and whether they make the download URLs absolute.
struct UrlCase {
    const char* label;
    std::vector<std::string> args;
    bool absolute;
};

void PrintTo(const UrlCase& row, std::ostream* os) {
    *os << row.label;
}

class InstantVideos : public ::testing::TestWithParam<UrlCase> {};

TEST_P(InstantVideos, ServeTheUploadAtEveryDownloadUrl) {
    std::vector<std::string> args{"--instant", "--videos-per-clip", "3"};
    // The case's arguments are added to the common ones, so the relative case runs with just
    // --instant and three videos per clip.
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    RefService svc(args);
    const std::string token = svc.create_device()["device_token"];
    const std::string body(4096, 'v');
    const HttpReply up = svc.authed("POST", "/api/addon/clips", token, body, "video/mp4");
    // Asked once, without wait_final: with --instant the clip has to be done by the time the
    // upload is answered.
    const json done =
        svc.authed("GET", "/api/addon/clips/" + up.json()["clip_id"].get<std::string>(), token)
            .json();
    ASSERT_EQ(done["status"], "done");
    ASSERT_EQ(done["clips"].size(), 3u);
    // A set keeps equal URLs once, so its size of 3 at the end proves that the three videos have
    // different URLs.
    std::set<std::string> urls;
    for (const json& v : done["clips"]) {
        std::string url = v["download_url"];
        urls.insert(url);
        const std::string prefix = GetParam().absolute ? svc.url() + "/files/" : "/files/";
        ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
        // request takes a path, so the service's own address is cut off the front, which the
        // prefix check has just confirmed.
        if (GetParam().absolute)
            url = url.substr(svc.url().size());
        // Each URL returns the uploaded bytes unchanged, so this mode converts nothing and any
        // body will do, even one that is no video.
        EXPECT_EQ(svc.request("GET", url).body, body);
    }
    EXPECT_EQ(urls.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Urls, InstantVideos,
                         ::testing::Values(UrlCase{"relative", {}, false},
                                           UrlCase{"absolute", {"--absolute-urls"}, true}),
                         kestrune::testing::RowLabel{});

} // namespace
} // namespace refsvc_test
