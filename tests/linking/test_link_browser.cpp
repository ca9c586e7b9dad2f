// The whole linking flow as a user sees it: the helper shows a code, the page
// is opened in a real (headless) browser, the user presses Approve.
#include "helper_env.hpp"
#include "kestrune/process.hpp"
#include "kestrune/storage.hpp"
#include "link_fixture.hpp"

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

namespace linktest {
namespace {

// Reads a child's standard output line by line while it runs.
class LineReader {
  public:
    explicit LineReader(const std::string& command) : pipe_(popen(command.c_str(), "r")) {}
    ~LineReader() { close(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    std::optional<std::string> next() {
        if (pipe_ == nullptr) {
            return std::nullopt;
        }
        std::string line;
        for (int c = std::fgetc(pipe_); c != EOF; c = std::fgetc(pipe_)) {
            if (c == '\n') {
                return line;
            }
            line.push_back(static_cast<char>(c));
        }
        return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
    // The exit code, once the child has ended.
    int close() {
        if (pipe_ == nullptr) {
            return status_;
        }
        const int status = pclose(pipe_);
        pipe_ = nullptr;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

  private:
    FILE* pipe_;
    int status_ = -1;
};

TEST(LinkBrowser, ApprovingThePageLinksThisComputer) {
    const std::filesystem::path driver = KESTRUNE_E2E_LINK_DIR;
    if (!std::filesystem::exists(driver / "node_modules" / "playwright-core")) {
        GTEST_SKIP() << "playwright-core is not installed; run `npm ci` in " << driver.string();
    }
    kestrune::testing::RefService svc;
    svc.configure({{"login", "browser_user"}});
    const HelperEnv env(svc.url());

    LineReader helper(std::string("exec '") + KESTRUNE_BINARY + "' --link --no-browser");
    const auto first = helper.next();
    ASSERT_TRUE(first);
    const auto code = kestrune::json::parse(*first);
    ASSERT_EQ(code["event"], "code") << *first;

    kestrune::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto browser = kestrune::run_hidden(
        {"node", (driver / "approve.mjs").string(), code["url"].get<std::string>()}, options);
    ASSERT_EQ(browser.exit_code, 0) << browser.out << browser.err;
    // The page came with the helper's code filled in.
    EXPECT_EQ(kestrune::json::parse(browser.out)["code"], code["code"]);

    const auto second = helper.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(kestrune::json::parse(*second),
              (kestrune::json{{"event", "linked"}, {"login", "browser_user"}}));
    EXPECT_EQ(helper.next(), std::nullopt);
    EXPECT_EQ(helper.close(), 0);

    const auto record = kestrune::TokenStore().load();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["login"], "browser_user");
    const auto devices = svc.admin("GET", "/admin/devices")["devices"];
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ((*record)["device_token"], devices[0]["device_token"]);
    EXPECT_EQ((*record)["device_id"], devices[0]["device_id"]);
}

} // namespace
} // namespace linktest
