/*
 * Drives link_wait against the reference service on fake time and checks both its result and the
 * exact pauses it took. Each run gets a code from link_start, optionally queues poll replies, then
 * waits with a client whose sleeps only advance a counter. Approval happens inside that sleep
 * hook, so it falls between two polls at a chosen moment. The service, clock, log and stored link
 * belong to the fixture, so the table test resets them before each row.
 */
#include "kestrune/errors.hpp"
#include "link_fixture.hpp"

namespace linktest {
namespace {

class LinkWaitTest : public LinkTest {
  protected:
    // A client on fake time that approves the code when the clock shows `approve_after`.
    kestrune::Kestrune timed_client(const json& start, std::optional<double> approve_after) {
        kestrune::Kestrune c = client();
        // The hook runs after every sleep, and `approved_` keeps it from approving twice. Fake
        // time starts at 1000, so with `approve_after` 15 and pauses of 5 it fires after the third
        // sleep, at 1015, and the next poll finds the approval.
        time_.after_sleep = [this, start, approve_after] {
            if (approve_after && time_.now - 1000 >= *approve_after && !approved_) {
                approved_ = true;
                svc_.admin("POST", "/admin/approve", {{"user_code", start["user_code"]}});
            }
        };
        c.set_time(time_.sleep(), time_.clock());
        return c;
    }
    bool approved_ = false;
};

TEST_F(LinkWaitTest, PollsUntilApprovedOrOutOfTime) {
    struct Case {
        const char* label;
        json config;
        std::vector<std::string> replies;
        double timeout;
        std::optional<double> approve_after; // seconds; never when empty
        std::vector<double> sleeps;
        bool links;
    };
    // The expected pauses show when each wait ends. With slow_down, 55 + 5 gives 60 and the next
    // step stays at 60; the sum 175 is the first to pass 170. A lifetime of 20 leaves 15 seconds,
    // three pauses of 5. A time-out of 12 also gives three, since the last pause is not shortened
    // to fit.
    const Case cases[] = {
        {"approved after two pending polls", {}, {}, 900, 15, {5, 5, 5}, true},
        {"an interval of 2 is raised to 5", {{"device_interval", 2}}, {}, 900, 10, {5, 5}, true},
        {"slow_down adds 5, up to a minute",
         {{"device_interval", 55}},
         {"slow_down", "slow_down"},
         900,
         170,
         {55, 60, 60},
         true},
        {"a poll without a reply doubles the pause",
         {},
         {"network", "network"},
         900,
         30,
         {5, 10, 20},
         true},
        {"a 503 doubles the pause, a pending poll resets it",
         {},
         {"503", "pending"},
         900,
         20,
         {5, 10, 5},
         true},
        {"the wait ends 5 s before the code's lifetime",
         {{"device_expires_in", 20}},
         {},
         900,
         {},
         {5, 5, 5},
         false},

        {"the time-out ends the wait", {}, {}, 12, {}, {5, 5, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json config{{"device_interval", 5}, {"device_expires_in", 900}};
        // A row's `{}` makes a null json, which update() would reject with an exception.
        if (c.config.is_object()) {
            config.update(c.config);
        }
        svc_.configure(config);
        svc_.clear_faults();
        // This also drops the previous row's approval hook, so it must come before link_start and
        // timed_client.
        time_ = FakeTime{};
        approved_ = false;
        log_.clear();
        // Removes the link a previous row stored, or the linked() checks below would see it.
        client().unlink();
        const json start = client().link_start("test");
        script_polls(c.replies);
        const kestrune::Kestrune waiting = timed_client(start, c.approve_after);

        if (c.links) {
            const json record = waiting.link_wait(start, c.timeout);
            EXPECT_EQ(record["login"], "streamer");
            ASSERT_TRUE(client().linked());
            EXPECT_EQ((*client().linked())["device_token"], record["device_token"]);
            // The whole log is compared, so a retried poll must not add a line.
            EXPECT_EQ(log_, std::vector<std::string>{"Kestrune: linked as @streamer"});
        } else {
            try {
                waiting.link_wait(start, c.timeout);
                ADD_FAILURE() << "link_wait gave a record";
            } catch (const kestrune::TimeoutError& error) {
                EXPECT_STREQ(error.what(), "link code expired; start again");
            }
            EXPECT_FALSE(client().linked());
        }
        EXPECT_EQ(time_.sleeps, c.sleeps);
    }
}

TEST_F(LinkWaitTest, RefusalsReachTheCaller) {
    const json start = client().link_start("test");
    const kestrune::Kestrune waiting = timed_client(start, std::nullopt);

    // Denied before the wait begins, so no approval hook is needed.
    svc_.admin("POST", "/admin/deny", {{"user_code", start["user_code"]}});
    try {
        waiting.link_wait(start);
        ADD_FAILURE() << "a denied code linked";
    } catch (const kestrune::ApiError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.body()["error"], "access_denied");
    }

    EXPECT_FALSE(client().linked());
    const json expired = client().link_start("test");
    script_polls({"expired_token"});
    EXPECT_THROW(timed_client(expired, std::nullopt).link_wait(expired), kestrune::ApiError);
    EXPECT_FALSE(client().linked());
}

TEST_F(LinkWaitTest, StartSendsTheNameWithoutAuthorization) {
    const json start = client().link_start("OBS on desk");

    for (const char* key : {"device_code", "user_code", "verification_uri_complete"}) {
        EXPECT_TRUE(start[key].is_string()) << key;
    }
    const json headers = svc_.stats()["last_headers"]["POST /api/device/start"];
    for (const json& header : headers) {
        EXPECT_NE(header[0], "Authorization");
    }
    // Each test has its own service, so the first code listed is the one started here.
    EXPECT_EQ(svc_.admin("GET", "/admin/codes")["codes"][0]["name"], "OBS on desk");

    svc_.inject_fault(
        {{"path", "/api/device/start"}, {"status", 500}, {"body", "{\"error\": \"down\"}"}});
    EXPECT_THROW(client().link_start("OBS on desk"), kestrune::ApiError);
}

} // namespace
} // namespace linktest
