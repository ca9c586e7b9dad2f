/*
 * Checks the pure helpers behind linking: how numbers in a start reply become seconds, and which
 * addresses may reach the browser. Nothing here needs a service, a store or a clock.
 */
#include "kestrune/client.hpp"
#include "kestrune/platform/open_url.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(LinkValues, StartReplyNumbersAreReadAsWholeSeconds) {
    struct Case {
        const char* label;
        json start;
        int seconds;
    };
    const Case cases[] = {
        {"an integer", {{"expires_in", 300}}, 300},
        {"a fraction is cut", {{"expires_in", 299.9}}, 299},
        {"a number sent as text", {{"expires_in", "120"}}, 120},
        {"text that is no number", {{"expires_in", "soon"}}, 900},
        {"null", {{"expires_in", nullptr}}, 900},
        {"absent", json::object(), 900},
        {"not an object", json::array(), 900},
    };
    for (const Case& c : cases) {
        // The third argument is the fallback: the last four rows, from unreadable text to a reply
        // that is no object, all yield 900 instead of throwing.
        EXPECT_EQ(Kestrune::link_seconds(c.start, "expires_in", 900), c.seconds) << c.label;
    }
}

// Five is both the floor and the default: 2 and -3 are raised to it, a missing interval becomes
// it, and 10 passes unchanged.
TEST(LinkValues, PollIntervalIsAtLeastFiveSeconds) {
    EXPECT_EQ(Kestrune::link_interval({{"interval", 2}}), 5);
    EXPECT_EQ(Kestrune::link_interval({{"interval", 10}}), 10);
    EXPECT_EQ(Kestrune::link_interval({{"interval", -3}}), 5);
    EXPECT_EQ(Kestrune::link_interval(json::object()), 5);
}

// The scheme is matched without regard to case, a host is required, and a space or line break
// anywhere refuses the address.
TEST(LinkValues, OnlyWebPagesGoToTheBrowser) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://kestrune.com/device?user_code=ABCD-EFGH", true},
        {"http://127.0.0.1:8080/device", true},
        {"HTTPS://KESTRUNE.COM/device", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ms-settings:privacy", false},
        {"/device?user_code=ABCD", false},
        {"https://", false},
        {"https://kestrune.com/a b", false},
        {"https://kestrune.com/\n--flag", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::is_web_url(c.url), c.opens) << c.url;
    }
    // Refused before anything is started.
    EXPECT_FALSE(platform::open_url("file:///etc/passwd"));
}

} // namespace
} // namespace kestrune
