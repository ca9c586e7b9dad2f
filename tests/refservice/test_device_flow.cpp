// Device linking: the start reply, every poll outcome, the approval page.
#include "helpers.hpp"
#include "test_names.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace refsvc_test {
namespace {

using nlohmann::json;

// Posts one fixed device name and returns the parsed reply. The status check is an EXPECT because
// gtest's ASSERT macros need a function returning void, so after a refusal the failure is recorded
// and the caller still goes on with the reply.
json start(const RefService& svc) {
    const HttpReply r =
        svc.request("POST", "/api/device/start", R"({"name":"OBS on test"})", "application/json");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
}

// Reads nothing but device_code from `started`, so a hand-made object serves as well as a real
// start reply. The status is left to the callers, as some expect 200 and others 400; `at` throws
// if the key is missing.
HttpReply poll(const RefService& svc, const json& started) {
    return svc.request("POST", "/api/device/poll",
                       json{{"device_code", started.at("device_code")}}.dump(), "application/json");
}

TEST(DeviceFlow, StartHandsOutCodesAndThePage) {
    // Two different numbers, so a reply that swapped interval and lifetime would fail below.
    RefService svc({"--device-interval", "7", "--device-expires-in", "120"});
    const json s = start(svc);
    ASSERT_TRUE(s["device_code"].is_string());
    ASSERT_TRUE(s["user_code"].is_string());
    EXPECT_FALSE(s["user_code"].get<std::string>().empty());
    EXPECT_EQ(s["verification_uri"], svc.url() + "/device");
    // The expected link holds the user code exactly as it was handed out, so the code must need no
    // URL escaping.
    EXPECT_EQ(s["verification_uri_complete"],
              svc.url() + "/device?user_code=" + s["user_code"].get<std::string>());
    EXPECT_EQ(s["interval"], 7);
    EXPECT_EQ(s["expires_in"], 120);
    // A second start on the same service must not repeat the first device code, even for the same
    // device name.
    EXPECT_NE(start(svc)["device_code"], s["device_code"]);
}

// One row: `act` changes the service between the start and the single poll, and the other fields
// say what that poll must answer.
struct PollCase {
    const char* label;
    std::function<void(const RefService&, const json& started)> act;
    int status;
    const char* error; // expected "error", or null for success
};

void PrintTo(const PollCase& row, std::ostream* os) {
    *os << row.label;
}

class PollOutcome : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollOutcome, AnswersAsTheDeviceGrantSays) {
    const PollCase& c = GetParam();
    RefService svc;
    const json s = start(svc);
    // Each row has its own service, so a clock moved on or a code approved here cannot reach
    // another row.
    c.act(svc, s);
    const HttpReply r = poll(svc, s);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error) {
        // The default "" makes a reply without an error show up as a plain mismatch. It also
        // yields a std::string, so the text is compared and not the pointer.
        EXPECT_EQ(r.json().value("error", ""), c.error);
    } else {
        const json rec = r.json();
        EXPECT_TRUE(rec["device_token"].is_string());
        EXPECT_TRUE(rec["device_id"].is_string());
        EXPECT_EQ(rec["login"], "viewer42");
    }
}

const PollCase poll_cases[] = {
    {"pending", [](const RefService&, const json&) {}, 400, "authorization_pending"},
    {"approved",
     [](const RefService& svc, const json& s) {
         // This login is the one the success branch of the test looks for; change both together.
         svc.admin("POST", "/admin/approve",
                   {{"user_code", s["user_code"]}, {"login", "viewer42"}});
     },
     200, nullptr},
    {"denied",
     [](const RefService& svc, const json& s) {
         svc.admin("POST", "/admin/deny", {{"user_code", s["user_code"]}});
     },
     400, "access_denied"},
    {"expired",
     [](const RefService& svc, const json&) {
         // Moves the service's clock on, so the code runs out without any real waiting.
         svc.admin("POST", "/admin/clock", {{"advance_s", 901}});
     },
     400, "expired_token"},
    {"approved_too_late",
     [](const RefService& svc, const json& s) {
         // The clock must move before the approval: the approval then meets an expired code, gets
         // 404, and the poll still says expired_token instead of handing out a token.
         svc.admin("POST", "/admin/clock", {{"advance_s", 901}});
         EXPECT_EQ(svc.request("POST", "/admin/approve", json{{"user_code", s["user_code"]}}.dump(),
                               "application/json")
                       .status,
                   404);
     },
     400, "expired_token"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PollOutcome, ::testing::ValuesIn(poll_cases),
                         kestrune::testing::RowLabel{});

TEST(DeviceFlow, UnknownCodeIsRefused) {
    RefService svc;
    const HttpReply r = poll(svc, json{{"device_code", "nope"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "invalid_grant");
}

TEST(DeviceFlow, ApprovedRecordIsHandedOutOnceAndWorks) {
    RefService svc;
    const json s = start(svc);
    svc.admin("POST", "/admin/approve", {{"user_code", s["user_code"]}});
    const HttpReply first = poll(svc, s);
    ASSERT_EQ(first.status, 200);
    // The first successful poll uses up the code. The same request is then answered like one with
    // an unknown code, not with authorization_pending.
    const HttpReply second = poll(svc, s);
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.json()["error"], "invalid_grant");
    // Asked after the refused second poll, so this also shows that the repeat did not revoke the
    // token already handed out.
    const HttpReply me =
        svc.authed("GET", "/api/addon/me", first.json()["device_token"].get<std::string>());
    EXPECT_EQ(me.status, 200);
}

TEST(DeviceFlow, SlowDownOnlyWhenSwitchedOn) {
    RefService relaxed;
    const json a = start(relaxed);
    EXPECT_EQ(poll(relaxed, a).json()["error"], "authorization_pending");
    EXPECT_EQ(poll(relaxed, a).json()["error"], "authorization_pending");

    // The first poll has no earlier one to follow too closely, so it is merely pending; the second
    // comes at once and is told to slow down.
    RefService strict({"--slow-down"});
    const json b = start(strict);
    EXPECT_EQ(poll(strict, b).json()["error"], "authorization_pending");
    EXPECT_EQ(poll(strict, b).json()["error"], "slow_down");
    // After slow_down the interval grew by 5 s; waiting that long is fine again.
    strict.admin("POST", "/admin/clock", {{"advance_s", 10.5}});
    // Pending again, not an error that ends the linking: slow_down leaves the code usable.
    EXPECT_EQ(poll(strict, b).json()["error"], "authorization_pending");
}

TEST(DeviceFlow, AutoApproveLinksAtTheFirstPoll) {
    RefService svc({"--auto-approve", "--login", "robot"});
    // Nothing approves the code between start and poll; the login in the reply comes from the
    // command line.
    const HttpReply r = poll(svc, start(svc));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["login"], "robot");
}

// A null `error` marks the approving row and selects the check of the device list at the end of
// the test.
struct PageCase {
    const char* action;
    int status;
    const char* error;
    // The device's name as sent, and as the page must show it: markup in a
    // name is text, never part of the page.
    const char* name;
    const char* shown;
};

void PrintTo(const PageCase& row, std::ostream* os) {
    *os << row.action;
}

class DevicePage : public ::testing::TestWithParam<PageCase> {};

TEST_P(DevicePage, FormDecidesTheCode) {
    RefService svc;
    // Not sent through start(), which has a fixed name. Building the body with json also escapes
    // the double quotes in the script row.
    const HttpReply started = svc.request(
        "POST", "/api/device/start", json{{"name", GetParam().name}}.dump(), "application/json");
    ASSERT_EQ(started.status, 200) << started.body;
    const json s = started.json();
    const std::string code = s["user_code"];
    const HttpReply page = svc.request("GET", "/device?user_code=" + code);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(std::string("Device: ") + GetParam().shown), std::string::npos)
        << page.body;
    // Works only because each name in the table changes when escaped. A plain name such as OBS
    // would equal its escaped form and fail here.
    EXPECT_EQ(page.body.find(GetParam().name), std::string::npos) << "the name's markup is escaped";
    // With position 0, rfind can match at the very start only, so nothing may come before the
    // doctype.
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.body.find("id=\"approve\""), std::string::npos);
    EXPECT_NE(page.body.find("id=\"deny\""), std::string::npos);
    EXPECT_NE(page.body.find("value=\"" + code + "\""), std::string::npos);
    EXPECT_NE(page.body.find("</html>"), std::string::npos);

    const HttpReply sent =
        svc.request("POST", "/device", "user_code=" + code + "&action=" + GetParam().action,
                    "application/x-www-form-urlencoded");
    // Both actions are answered with 200; which one was taken shows only in the poll that follows.
    EXPECT_EQ(sent.status, 200) << sent.body;
    const HttpReply r = poll(svc, s);
    EXPECT_EQ(r.status, GetParam().status);
    if (GetParam().error) {
        EXPECT_EQ(r.json()["error"], GetParam().error);
    } else {
        // The linked device is listed on the page, its name escaped there too.
        const HttpReply listed = svc.request("GET", "/device");
        EXPECT_NE(listed.body.find(std::string("<li>") + GetParam().shown), std::string::npos)
            << listed.body;
        EXPECT_EQ(listed.body.find(GetParam().name), std::string::npos);
    }
}

// The action becomes part of the test's name, so it must be unique among the rows and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Actions, DevicePage,
    ::testing::Values(PageCase{"approve", 200, nullptr, "<b>OBS</b> & 'desk'",
                               "&lt;b&gt;OBS&lt;/b&gt; &amp; &#39;desk&#39;"},
                      PageCase{"deny", 400, "access_denied", "<script>alert(\"x\")</script>",
                               "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"}),
    [](const auto& row) { return std::string(row.param.action); });

TEST(DeviceFlow, PageRefusesAWrongCode) {
    RefService svc;
    const HttpReply r = svc.request("POST", "/device", "user_code=NOPE-NOPE&action=approve",
                                    "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 400);
}

} // namespace
} // namespace refsvc_test
