// Uploads: acceptance, refusals (and how early), counters, and streaming to disk.
#include "helpers.hpp"
#include "temp_dir.hpp"
#include "test_names.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace refsvc_test {
namespace {

using nlohmann::json;

// A fixed pattern: the same length gives the same bytes and so the same digest. Index 0 gives 7, 1
// gives 138, and 2 gives 269 & 0xff = 13; the sequence repeats every 256 bytes.
std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

TEST(Upload, AcceptedAndCountedByDigest) {
    RefService svc({"--instant", "--monthly-limit", "5"});
    const std::string token = svc.create_device()["device_token"];
    EXPECT_TRUE(svc.stats()["last_upload"].is_null()) << "no upload yet";
    const std::string body = bytes(50000);
    for (int i = 1; i <= 2; ++i) {
        // The same body goes out twice without an Idempotency-Key, so both count: used_this_month
        // is 1, then 2, while the digest keeps a single entry that reaches 2.
        const HttpReply r = svc.authed("POST", "/api/addon/clips?source=obs", token, body,
                                       "video/mp4", {{"X-Clip-Duration", "60.0"}});
        ASSERT_EQ(r.status, 201) << r.body;
        const json j = r.json();
        EXPECT_TRUE(j["clip_id"].is_string());
        EXPECT_EQ(j["used_this_month"], i);
        EXPECT_EQ(j["limit"], 5);
    }
    const json stats = svc.stats();
    EXPECT_EQ(stats["uploads"][sha256_hex(body)], 2);
    EXPECT_EQ(stats["upload_total"], 2);
    EXPECT_EQ(stats["requests"]["POST /api/addon/clips"], 2);
    EXPECT_EQ(stats["last_query"]["POST /api/addon/clips"], "source=obs");
    // The last body's size and how fast it came (the live-upload tests' measure).
    const json& last = stats["last_upload"];
    EXPECT_EQ(last["bytes"], body.size());
    const double seconds = last["seconds"].get<double>();
    EXPECT_GE(seconds, 0.0);
    if (seconds > 0) {
        // 50000 bytes are 400 kilobits, so 0.01 s would give 40000 kbps. The tolerance is divided
        // by the time as well, so it grows with the rate on very short uploads.
        EXPECT_NEAR(last["kbps"].get<double>(), 50000.0 * 8 / 1000 / seconds, 1e-6 / seconds);
    } else {
        // An upload too quick to measure has no rate, and null says so where a division by zero
        // would not.
        EXPECT_TRUE(last["kbps"].is_null()) << last;
    }
    svc.admin("DELETE", "/admin/stats");
    EXPECT_TRUE(svc.stats()["last_upload"].is_null()) << "reset with the other counters";
}

// One refused upload: the service's arguments, an optional step beforehand, the request, and the
// status with a part of the error text that must come back.
struct Refusal {
    const char* label;
    std::vector<std::string> args;
    std::function<void(const RefService&, const std::string& token)> before;
    std::string content_type;
    Headers headers;
    std::size_t size;
    int status;
    const char* error_part;
};

void PrintTo(const Refusal& row, std::ostream* os) {
    *os << row.label;
}

class UploadRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(UploadRefused, WithStatusAndErrorText) {
    const Refusal& c = GetParam();
    RefService svc(c.args);
    const std::string token = svc.create_device()["device_token"];
    // Most rows have no step; calling an empty std::function would throw.
    if (c.before)
        c.before(svc, token);
    // Taken after `before`, because the monthly_limit row makes an accepted upload there. Its
    // total is 1 at this point and must still be 1 after the refusal.
    const json stats_before = svc.stats();
    const HttpReply r =
        svc.authed("POST", "/api/addon/clips", token, bytes(c.size), c.content_type, c.headers);
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    // Has to be fatal: reading a non-string as std::string in the next check would throw.
    ASSERT_TRUE(r.json()["error"].is_string()) << r.body;
    EXPECT_NE(r.json()["error"].get<std::string>().find(c.error_part), std::string::npos) << r.body;
    EXPECT_EQ(svc.stats()["upload_total"], stats_before["upload_total"]);
}

const Refusal refusals[] = {
    {"wrong_type", {}, nullptr, "application/octet-stream", {}, 1000, 415, "video/mp4"},
    {"over_max_bytes", {"--max-bytes", "1000"}, nullptr, "video/mp4", {}, 5000, 413, "limit"},
    {"over_max_bytes_expecting_continue",
     {"--max-bytes", "1000"},
     nullptr,
     "video/mp4",
     {{"Expect", "100-continue"}},
     5000,
     413,
     "limit"},
    {"monthly_limit",
     {"--monthly-limit", "1", "--instant"},
     [](const RefService& svc, const std::string& token) {
         // Uses up the allowance of one. A failed ASSERT leaves only this lambda, and the test
         // itself goes on.
         ASSERT_EQ(svc.authed("POST", "/api/addon/clips", token, bytes(10), "video/mp4").status,
                   201);
     },
     "video/mp4",
     {},
     10,
     403,
     "monthly limit reached"},
    {"bad_duration",
     {},
     nullptr,
     "video/mp4",
     {{"X-Clip-Duration", "soon"}},
     10,
     400,
     "X-Clip-Duration"},
    {"bad_keep_last",
     {},
     nullptr,
     "video/mp4",
     {{"X-Clip-Keep-Last", "-3"}},
     10,
     400,
     "X-Clip-Keep-Last"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UploadRefused, ::testing::ValuesIn(refusals),
                         kestrune::testing::RowLabel{});

// With "Expect: 100-continue" the refusal must come before the body is sent at all.
TEST(Upload, ARepeatedIdempotencyKeyGetsTheFirstClipAndIsCountedOnce) {
    // The allowance is used up by the first upload: its repeat still gets its clip.
    RefService svc({"--instant", "--monthly-limit", "1"});
    const std::string token = svc.create_device()["device_token"];
    const std::string other = svc.create_device("someone-else")["device_token"];
    // The body is the same in every call, so only the token and the key can tell two uploads
    // apart.
    auto send = [&](const std::string& with, const std::string& key) {
        return svc.authed("POST", "/api/addon/clips", with, bytes(20000), "video/mp4",
                          {{"X-Clip-Duration", "30.0"}, {"Idempotency-Key", key}});
    };
    // A key of 256 characters is refused, and the refusal must not use the allowance of one, or
    // the next upload would get 403.
    EXPECT_EQ(send(token, std::string(256, 'k')).status, 400);
    const HttpReply first = send(token, "k-1");
    ASSERT_EQ(first.status, 201) << first.body;
    const HttpReply again = send(token, "k-1");
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(again.json()["clip_id"], first.json()["clip_id"]);
    EXPECT_EQ(again.json()["used_this_month"], 1);
    EXPECT_EQ(svc.stats()["upload_total"], 1);

    // The bytes are those of the first clip, yet a new key makes it a new upload, which the spent
    // allowance refuses.
    EXPECT_EQ(send(token, "k-2").status, 403) << "another key is another clip";
    const HttpReply elsewhere = send(other, "k-1");
    ASSERT_EQ(elsewhere.status, 201) << "keys are the account's own";
    EXPECT_NE(elsewhere.json()["clip_id"], first.json()["clip_id"]);
}

// Announces 500000000 bytes but never sends one, so the refusal can rest on the headers alone. A
// server that waited for the body would leave read_head empty at its time-out, and one that
// answered 100 Continue first would fail the status check too.
TEST(Upload, OversizeIsRefusedBeforeTheBody) {
    RefService svc({"--max-bytes", "1000"});
    const std::string token = svc.create_device()["device_token"];
    RawHttp raw(svc.url());
    ASSERT_TRUE(raw.send("POST /api/addon/clips HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                         token +
                         "\r\nContent-Type: video/mp4\r\nContent-Length: 500000000\r\n"
                         "X-Clip-Duration: 60.0\r\nExpect: 100-continue\r\n\r\n"));
    const std::string head = raw.read_head(10000);
    EXPECT_EQ(head.rfind("HTTP/1.1 413", 0), 0u) << head;
}

TEST(Upload, HeadersAreRecordedInTheOrderSent) {
    RefService svc({"--instant"});
    const std::string token = svc.create_device()["device_token"];
    RawHttp raw(svc.url());
    const std::string body = "0123456789";
    ASSERT_TRUE(raw.send("POST /api/addon/clips?layout=gameplay&source=obs HTTP/1.1\r\n"
                         "Authorization: Bearer " +
                         token +
                         "\r\nContent-Type: video/mp4\r\nContent-Length: 10\r\n"
                         "X-Clip-Duration: 60.0\r\nUser-Agent: kestrune-addon/0.1.0 (obs)\r\n"
                         "X-Clip-Keep-Last: 30\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" +
                         body));
    // Reading the reply first makes sure the request was handled before the statistics are
    // fetched; without a 201 they would mean nothing.
    ASSERT_EQ(raw.read_head(10000).rfind("HTTP/1.1 201", 0), 0u);
    const json stats = svc.stats();
    std::vector<std::string> names;
    // Each entry is a pair of name and value in an array, which keeps the order sent; a JSON
    // object of this library would sort the names.
    for (const auto& pair : stats["last_headers"]["POST /api/addon/clips"])
        names.push_back(pair[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Type", "Content-Length",
                                               "X-Clip-Duration", "User-Agent", "X-Clip-Keep-Last",
                                               "Host", "Connection"}));
    // Index 3 is X-Clip-Duration in the list above. The value stays text as sent, "60.0", not a
    // parsed number.
    EXPECT_EQ(stats["last_headers"]["POST /api/addon/clips"][3][1], "60.0");
    EXPECT_EQ(stats["last_query"]["POST /api/addon/clips"], "layout=gameplay&source=obs");
    // The clip takes keep_last from its header, as a number, and layout from the query.
    const json clip = svc.admin("GET", "/admin/clips")["clips"][0];
    EXPECT_EQ(clip["keep_last"], 30);
    EXPECT_EQ(clip["layout"], "gameplay");
}

// A clip is streamed to disk: the server's peak memory stays far below the clip's size.
TEST(Upload, LargeClipIsNotHeldInMemory) {
    // 200 MiB, also given as --max-bytes, so a body of exactly the limit must be accepted.
    constexpr std::size_t size = 200u * 1024 * 1024;
    constexpr std::size_t chunk = 1024 * 1024;
    RefService svc({"--instant", "--max-bytes", std::to_string(size)});
    const std::string token = svc.create_device()["device_token"];
    // The peak can only grow, so it is read before the upload and the growth is judged, not the
    // total.
    const long before = svc.peak_rss_kib();
    ASSERT_GT(before, 0);

    std::string piece = bytes(chunk);
    httplib::Client cli(svc.url());
    cli.set_write_timeout(120);
    cli.set_read_timeout(120);
    const auto res = cli.Post(
        "/api/addon/clips", {{"Authorization", "Bearer " + token}, {"X-Clip-Duration", "60.0"}},
        size,
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Repeats the one piece over the whole body, stopping at the end of the piece or of
            // the requested length. At offset 1500000 the position in the piece is 451424, so at
            // most 597152 bytes go out before it starts over.
            const std::size_t n = std::min(length, chunk - offset % chunk);
            return sink.write(piece.data() + offset % chunk, n);
        },
        "video/mp4");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 201) << res->body;
    const long after = svc.peak_rss_kib();
    // The bound is 64 MiB against a clip of 204800 KiB, so a server that held the whole body would
    // exceed it clearly.
    EXPECT_LT(after - before, 64L * 1024) << "peak grew from " << before << " to " << after
                                          << " KiB for a " << size / 1024 << " KiB upload";
    const json clip = svc.admin("GET", "/admin/clips")["clips"][0];
    EXPECT_EQ(clip["bytes"], size);
    // Low memory use alone could mean that data was dropped; the size on disk shows the whole clip
    // arrived.
    EXPECT_EQ(std::filesystem::file_size(clip["upload_path"].get<std::string>()), size);
}

} // namespace
} // namespace refsvc_test
