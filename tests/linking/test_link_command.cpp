/*
 * Starts the real binary as a child process with `--link` and checks its exit code, its event
 * lines and what it leaves on disk. A HelperEnv must exist before the child starts, since the
 * child inherits the redirected variables; the tests' own default TokenStore then resolves to the
 * same private folder.
 */
#include "helper_env.hpp"
#include "kestrune/process.hpp"
#include "kestrune/storage.hpp"
#include "link_fixture.hpp"

#include <filesystem>
#include <set>

namespace linktest {
namespace {

kestrune::RunResult run_helper(const std::vector<std::string>& args) {
    std::vector<std::string> command{KESTRUNE_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    kestrune::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    return kestrune::run_hidden(command, options);
}

TEST(LinkCommand, LinkedDeviceReportsItsLoginWithoutTheNetwork) {
    const HelperEnv env(dead_api); // any request would fail
    // Saved from the test process, which works because `env` has already moved the default store
    // to the folder the child will read.
    kestrune::TokenStore().save(
        {{"device_token", "kd_test"}, {"device_id", "dev_1"}, {"login", "night_owl"}});

    const auto result = run_helper({"--link"});

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "{\"event\": \"linked\", \"login\": \"night_owl\"}\n");
    EXPECT_FALSE(std::filesystem::exists(env.opened_file()));
}

TEST(LinkCommand, EveryCodeIsReportedUntilTheRunGivesUp) {
    kestrune::testing::RefService svc;
    // Codes that expire before their first poll: the helper runs through all
    // eight at once and gives up.
    svc.configure({{"device_expires_in", 5}});
    const HelperEnv env(svc.url());

    const auto result = run_helper({"--link", "--no-browser"});

    EXPECT_EQ(result.exit_code, 1);
    const auto events = events_of(result.out);
    ASSERT_EQ(events.size(), 9U) << result.out;
    std::set<std::string> codes;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& event = events[i];
        // "event" has to be written first; a json type that sorted its keys would put "code" ahead
        // of it.
        EXPECT_EQ(event.begin().key(), "event");
        EXPECT_EQ(event["event"], "code");
        codes.insert(event["code"].get<std::string>());
        EXPECT_EQ(event["url"],
                  svc.url() + "/device?user_code=" + event["code"].get<std::string>());
    }
    // A set drops duplicates, so eight entries mean that no code was handed out twice.
    EXPECT_EQ(codes.size(), 8U);
    EXPECT_EQ(events[8],
              (kestrune::json{{"event", "error"}, {"error", "link expired; click Connect again"}}));
    EXPECT_FALSE(kestrune::TokenStore().load());
    EXPECT_FALSE(std::filesystem::exists(env.opened_file()));
    const auto sent = svc.admin("GET", "/admin/codes")["codes"];
    ASSERT_FALSE(sent.empty());
    // `rfind` with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(sent[0]["name"].get<std::string>().rfind("OBS on ", 0), 0U);
}

} // namespace
} // namespace linktest
