// Fault injection: each kind fires, for exactly the requests it names, as often as asked.
#include "helpers.hpp"
#include "test_names.hpp"

#include <gtest/gtest.h>
#include <ostream>

namespace refsvc_test {
namespace {

using nlohmann::json;

// The parameter is how often the fault is asked to fire.
class StatusFault : public ::testing::TestWithParam<int> {};

// Makes two calls more than the fault may answer. With times at 3, calls 0 to 2 get 503 and calls
// 3 and 4 get the normal 200.
TEST_P(StatusFault, FiresExactlyTimesThenStops) {
    const int times = GetParam();
    RefService svc;
    const std::string token = svc.create_device()["device_token"];
    svc.inject_fault({{"method", "GET"},
                      {"path", "/api/addon/me"},
                      {"times", times},
                      {"status", 503},
                      {"body", {{"error", "busy"}}}});
    for (int i = 0; i < times + 2; ++i) {
        const HttpReply r = svc.authed("GET", "/api/addon/me", token);
        if (i < times) {
            EXPECT_EQ(r.status, 503) << "call " << i;
            EXPECT_EQ(r.json()["error"], "busy");
        } else {
            EXPECT_EQ(r.status, 200) << "call " << i;
        }
    }
    // A used-up fault stays in the list with its count, so it can be inspected afterwards. The
    // total in the stats must agree with it.
    const json faults = svc.admin("GET", "/admin/faults");
    EXPECT_EQ(faults["faults"][0]["fired"], times);
    EXPECT_EQ(svc.stats()["faults_fired"], times);
}

INSTANTIATE_TEST_SUITE_P(Times, StatusFault, ::testing::Values(1, 2, 3),
                         ::testing::PrintToStringParamName());

// A fault without its status, together with the answers expected from consecutive calls to the
// same endpoint.
struct MatchCase {
    const char* label;
    json fault;
    std::vector<int> statuses; // of successive GET /api/addon/me
};

void PrintTo(const MatchCase& row, std::ostream* os) {
    *os << row.label;
}

class FaultMatching : public ::testing::TestWithParam<MatchCase> {};

// Sends as many requests as the row has statuses; the position in the list is the call number
// shown on failure.
TEST_P(FaultMatching, HitsOnlyWhatItNames) {
    RefService svc;
    const std::string token = svc.create_device()["device_token"];
    json fault = GetParam().fault;
    // Added here for each row, so the rows hold only the fields that decide whether a request
    // matches.
    fault["status"] = 500;
    svc.inject_fault(fault);
    for (std::size_t i = 0; i < GetParam().statuses.size(); ++i)
        EXPECT_EQ(svc.authed("GET", "/api/addon/me", token).status, GetParam().statuses[i])
            << "call " << i;
}

// The rows also pin down the defaults. Without "times" a fault fires once, so skipping one gives
// 200, 500, 200. Paths match as prefixes unless "prefix" is false, in which case "/api/addon" no
// longer hits "/api/addon/me". A count of -1 has no end.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultMatching,
    ::testing::Values(
        MatchCase{"skip_first", {{"path", "/api/addon/me"}, {"skip", 1}}, {200, 500, 200}},
        MatchCase{"prefix", {{"path", "/api/addon"}, {"times", 2}}, {500, 500, 200}},
        MatchCase{"exact_only", {{"path", "/api/addon"}, {"prefix", false}}, {200, 200}},
        MatchCase{"other_method", {{"path", "/api/addon/me"}, {"method", "POST"}}, {200, 200}},
        MatchCase{"forever", {{"path", "/api/addon/me"}, {"times", -1}}, {500, 500, 500, 500}}),
    kestrune::testing::RowLabel{});

// Uses an endless fault, so the return to 200 can only come from the clearing and not from the
// fault running out.
TEST(Faults, ClearingRemovesThem) {
    RefService svc;
    const std::string token = svc.create_device()["device_token"];
    svc.inject_fault({{"path", "/api/addon/me"}, {"times", -1}, {"status", 502}});
    EXPECT_EQ(svc.authed("GET", "/api/addon/me", token).status, 502);
    svc.clear_faults();
    EXPECT_EQ(svc.authed("GET", "/api/addon/me", token).status, 200);
}

// In order: no path, nothing to do, a status outside the HTTP range, and a negative delay.
TEST(Faults, BadFaultIsRefused) {
    RefService svc;
    for (const char* body : {R"({"status":503})", R"({"path":"/x"})",
                             R"({"path":"/x","status":42})", R"({"path":"/x","delay_ms":-5})"})
        EXPECT_EQ(svc.request("POST", "/admin/faults", body, "application/json").status, 400)
            << body;
}

TEST(Faults, DelayHoldsTheReplyBack) {
    RefService svc;
    // 4000 ms is far above the client's limit of 0.3 s, so a slow machine does not change the
    // outcome.
    svc.inject_fault({{"path", "/api/desktop/latest"}, {"delay_ms", 4000}});
    httplib::Client impatient(svc.url());
    // The arguments are seconds and microseconds: 0 s and 300000 µs make 0.3 s.
    impatient.set_read_timeout(0, 300000);
    const auto late = impatient.Get("/api/desktop/latest");
    EXPECT_FALSE(late) << "the delayed reply came within the client's 0.3 s";
    EXPECT_EQ(svc.request("GET", "/api/desktop/latest").status, 200);
}

// "received" is exact, so a service that sends a little more or less before the cut fails the row.
struct CutCase {
    const char* label;
    json fault;
    std::size_t received; // body bytes the client gets before the cut
};

void PrintTo(const CutCase& row, std::ostream* os) {
    *os << row.label;
}

class DownloadCut : public ::testing::TestWithParam<CutCase> {};

// Looks up the installer's path, attaches the fault to it, downloads once with the fault and once
// after it is spent.
TEST_P(DownloadCut, ClientGetsExactlyThePrefix) {
    RefService svc({"--installer-size", "200000"});
    const std::string url = svc.request("GET", "/api/desktop/latest").json()["url"];
    json fault = GetParam().fault;
    // The path is known only once the service has published it, so it cannot be part of the row.
    fault["path"] = url;
    svc.inject_fault(fault);

    httplib::Client cli(svc.url());
    // In the stalling row this limit of 2 s runs out before the 5000 ms stall does, so the client
    // gives up while waiting, with the first 1000 bytes already received.
    cli.set_read_timeout(2);
    std::string got;
    // Collects the body outside the result, because a broken transfer gives no response to read it
    // from. Returning true tells the client to go on.
    const auto res = cli.Get(url, [&](const char* data, std::size_t n) {
        got.append(data, n);
        return true;
    });
    // Any of three signs of a broken download will do: no result, another status or a short body.
    // The exact length is checked next.
    EXPECT_FALSE(res && res->status == 200 && got.size() == 200000);
    EXPECT_EQ(got.size(), GetParam().received);
    // Used up: the next download is whole.
    EXPECT_EQ(svc.request("GET", url).body.size(), 200000u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DownloadCut,
    ::testing::Values(
        CutCase{"drop", {{"drop_download_after_bytes", 4096}}, 4096},
        CutCase{"stall_then_drop",
                {{"stall_after_bytes", 1000}, {"stall_ms", 5000}, {"drop_after_stall", true}},
                1000}),
    kestrune::testing::RowLabel{});

// Without "drop_after_stall" the service resumes after 200 ms, so the client sees a pause and then
// all 5000 bytes.
TEST(Faults, StallThenFinishDeliversEverything) {
    RefService svc({"--installer-size", "5000"});
    const std::string url = svc.request("GET", "/api/desktop/latest").json()["url"];
    svc.inject_fault({{"path", url}, {"stall_after_bytes", 100}, {"stall_ms", 200}});
    const HttpReply r = svc.request("GET", url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 5000u);
    EXPECT_EQ(svc.admin("GET", "/admin/faults")["faults"][0]["fired"], 1);
}

// Cuts an upload of 300000 bytes after 10000, checks that nothing was recorded, then sends the
// same body again. The fault fires once by default, so the retry gets through.
TEST(Faults, DroppedUploadLeavesNoClipAndTheRetryCounts) {
    RefService svc({"--instant"});
    const std::string token = svc.create_device()["device_token"];
    svc.inject_fault({{"path", "/api/addon/clips"}, {"drop_upload_after_bytes", 10000}});
    const std::string body(300000, 'u');
    const HttpReply cut = svc.authed("POST", "/api/addon/clips", token, body, "video/mp4");
    // Status 0 stands for no HTTP reply at all, as opposed to an error status from the service.
    EXPECT_EQ(cut.status, 0) << "the upload was not cut: " << cut.body;
    EXPECT_EQ(svc.stats()["upload_total"], 0);
    EXPECT_TRUE(svc.admin("GET", "/admin/clips")["clips"].empty());

    const HttpReply again = svc.authed("POST", "/api/addon/clips", token, body, "video/mp4");
    EXPECT_EQ(again.status, 201);
    // Uploads are counted by the digest of their content. A count of 1 shows that the cut attempt
    // was not added to the retry, although both sent the same bytes.
    EXPECT_EQ(svc.stats()["uploads"][sha256_hex(body)], 1);
}

// The body is 2000000 bytes, so the client is busy sending for a while; the early 503 must still
// reach it and not be lost in a broken connection.
TEST(Faults, StatusFaultOnAnUploadIsReadableByTheClient) {
    RefService svc({"--instant"});
    const std::string token = svc.create_device()["device_token"];
    svc.inject_fault({{"path", "/api/addon/clips"},
                      {"status", 503},
                      {"body", "overloaded"},
                      {"content_type", "text/plain"}});
    const HttpReply r =
        svc.authed("POST", "/api/addon/clips", token, std::string(2000000, 'b'), "video/mp4");
    EXPECT_EQ(r.status, 503) << r.error;
    // A body given as a string is sent as it is, without JSON quotes, unlike the object used in
    // the status test above.
    EXPECT_EQ(r.body, "overloaded");
    EXPECT_EQ(svc.stats()["upload_total"], 0);
}

} // namespace
} // namespace refsvc_test
