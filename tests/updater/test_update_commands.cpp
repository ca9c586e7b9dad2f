// The three update commands through the Kestrune binary: event lines, exit
// codes, messages and the helper log, against the reference service.
#include "environment.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "ref_service.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kestrune::testing::RefService;
using kestrune::testing::RefServiceOptions;
using kestrune::testing::TempDir;

namespace {

// The version in this path has to agree with the --latest-version given to the service in the
// fixture below.
const std::string INSTALLER_PATH = "/downloads/Kestrune-Setup-1.0.7.exe";
// Shared end of the failure messages. A test puts the error kind before it, as in "Update download
// failed (network" plus this text.
const std::string DOWNLOAD_FAILED_END = "). Check your connection and press Retry.";

// What one run of the binary produced: its exit code and its output lines parsed as JSON, in the
// order printed.
struct HelperRun {
    int exit_code = -1;
    std::vector<json> events;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& event : events) {
            out.push_back(event["event"].get<std::string>());
        }
        return out;
    }
    // Events without a "percent" key are skipped, so neither "downloaded" nor the "Installing"
    // progress event adds a number.
    std::vector<int> percents() const {
        std::vector<int> out;
        for (const auto& event : events) {
            if (event.contains("percent")) {
                out.push_back(event["percent"].get<int>());
            }
        }
        return out;
    }
    // Needs at least one event, because back() on an empty vector is undefined.
    const json& last() const { return events.back(); }
};

class UpdateCommands : public ::testing::Test {
  protected:
    explicit UpdateCommands(bool https = true)
        : svc_(
              RefServiceOptions{{"--latest-version", "1.0.7", "--installer-size", "1000"}, https}) {
        for (const char* dir : {"home", "config", "tmp"}) {
            fs::create_directories(temp_ / dir);
        }
        // The helper inherits these; the test's own process gets them back
        // afterwards. Windows takes the configuration base from APPDATA and
        // the temporary folder from TMP.
        const std::string config = kestrune::platform::utf8_text(temp_ / "config");
        const std::string tmp = kestrune::platform::utf8_text(temp_ / "tmp");
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"HOME", kestrune::platform::utf8_text(temp_ / "home")},
                 {"USERPROFILE", kestrune::platform::utf8_text(temp_ / "home")},
                 {"XDG_CONFIG_HOME", config},
                 {"APPDATA", config},
                 {"TMPDIR", tmp},
                 {"TMP", tmp},
                 {"TEMP", tmp},
                 {"KESTRUNE_API", svc_.url()},
                 {"KESTRUNE_CA_BUNDLE", svc_.ca_file()}}) {
            env_.push_back(std::make_unique<kestrune::testing::ScopedEnv>(name, value));
        }
    }

    // Splits the output into lines and parses each as one event. Its checks are non-fatal: a bad
    // line is reported and skipped, and the events that did parse are still returned to the test.
    HelperRun helper(const std::string& flag) const {
        const auto result = kestrune::testing::run_command({KESTRUNE_BINARY, flag});
        HelperRun run{result.exit_code, {}};
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
#if defined(_WIN32)
            // Standard output in text mode ends lines with "\r\n".
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
#endif
            // The accepted range is 0x20 to 0x7e. Messages contain "…", so the helper has to write
            // it as a JSON escape, which json::parse turns back into the character. Raw UTF-8
            // bytes fail whether char is signed (negative) or unsigned (above 0x7f).
            EXPECT_TRUE(
                std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
                << "not ASCII: " << line;
            // Testing with accept() first keeps json::parse from throwing and ending the test at
            // the first malformed line.
            if (!json::accept(line)) {
                ADD_FAILURE() << "not an event line: " << result.output;
                continue;
            }
            run.events.push_back(json::parse(line));
        }
        EXPECT_FALSE(run.events.empty()) << result.output;
        return run;
    }
    // A missing log reads as an empty string, so a search in it finds nothing and the test fails
    // on its own expectation.
    std::string helper_log() const {
        std::ifstream in(temp_ / "config" / "Kestrune" / "logs" / "helper.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every file under the temporary folder the helper downloads into.
    std::vector<std::string> downloaded_files() const {
        std::vector<std::string> names;
        // Recursive because each download goes into its own kestrune-update-… subfolder, where a
        // leftover part file would also be.
        for (const auto& entry : fs::recursive_directory_iterator(temp_ / "tmp")) {
            if (entry.is_regular_file()) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    // Members are destroyed in reverse order: first the environment is restored, then the service
    // goes, and the folder both were set up around goes last.
    TempDir temp_;
    RefService svc_;
    std::vector<std::unique_ptr<kestrune::testing::ScopedEnv>> env_;
};

TEST_F(UpdateCommands, CheckReportsUpdateInfoInOrder) {
    const HelperRun run = helper("--check-update");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.names(), std::vector<std::string>{"update"});
    // The digest is copied from the event itself, since the test has no independent value for the
    // generated installer. The other fields are compared with fixed values.
    json expected{{"event", "update"},
                  {"current", "1.0.6"},
                  {"latest", "1.0.7"},
                  {"url", svc_.url() + INSTALLER_PATH},
                  {"sha256", run.last()["sha256"]},
                  {"notes", "Bug fixes and improvements."},
                  {"update", true}};
    EXPECT_EQ(run.last(), expected);
    // ordered_json writes keys in insertion order, so comparing the text pins the order in which
    // the helper emits them.
    EXPECT_EQ(run.last().dump(), expected.dump()) << "key order";
}

// The user's message carries only the error kind, "http". The status code is expected in the log,
// which is where a maintainer would look for it.
TEST_F(UpdateCommands, CheckFailureIsReportedAndLogged) {
    svc_.inject_fault({{"path", "/api/desktop/latest"}, {"status", 500}, {"body", "{}"}});
    const HelperRun run = helper("--check-update");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.last(), (json{{"event", "error"},
                                {"error", "Couldn't check for updates (http). Try again later."}}));
    EXPECT_NE(helper_log().find("update failed: http: HTTP 500"), std::string::npos);
}

TEST_F(UpdateCommands, NothingNewerMeansNoDownload) {
    // Publishes the version the binary itself has, so neither command has anything to fetch.
    svc_.configure({{"latest_version", "1.0.6"}});
    for (const char* flag : {"--download-update", "--install-update"}) {
        SCOPED_TRACE(flag);
        const HelperRun run = helper(flag);
        EXPECT_EQ(run.exit_code, 0);
        ASSERT_EQ(run.names(), std::vector<std::string>{"update"});
        EXPECT_EQ(run.last()["update"], false);
        EXPECT_EQ(run.last()["installed"], false);
        // Seven fields come from the update event (event, current, latest, url, sha256, notes,
        // update) and "installed" makes eight.
        EXPECT_EQ(run.last().size(), 8u) << "the update fields, then installed";
    }
    // The path names 1.0.6 because that is the version published here; INSTALLER_PATH would count
    // the wrong file. A path that was never requested has no counter, hence the default of 0.
    EXPECT_EQ(svc_.stats()["requests"].value("GET /downloads/Kestrune-Setup-1.0.6.exe", 0), 0);
}

TEST_F(UpdateCommands, DownloadReportsProgressThenThePath) {
    // 101 chunks: the first is under 1 %, and 0 is reported once, before it.
    std::vector<int> every_percent;
    for (int percent = 0; percent <= 100; ++percent) {
        every_percent.push_back(percent);
    }
    struct Case {
        const char* label;
        json config;
        std::vector<int> percents;
    } cases[] = {
        {"1000 bytes in one chunk", {{"installer_size", 1000}}, {0, 100}},
        {"four chunks", {{"installer_size", 4 * 262144}}, {0, 25, 50, 75, 100}},
        {"a first chunk under 1 %", {{"installer_size", 101 * 262144}}, every_percent},
        {"no Content-Length", {{"installer_chunked", true}}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        svc_.configure(c.config);
        const HelperRun run = helper("--download-update");
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.percents(), c.percents);
        EXPECT_EQ(run.events.front(), (json{{"event", "progress"},
                                            {"phase", "download"},
                                            {"percent", 0},
                                            {"message", "Downloading Kestrune v1.0.7… 0%"}}));
        ASSERT_EQ(run.last()["event"], "downloaded");
        EXPECT_EQ(run.last()["latest"], "1.0.7");
        const fs::path path = run.last()["path"].get<std::string>();
        EXPECT_EQ(path.filename(), "Kestrune-Setup.exe");
        EXPECT_EQ(path.parent_path().filename().string().rfind("kestrune-update-", 0), 0u);
        EXPECT_TRUE(fs::exists(path));
        fs::remove_all(path.parent_path());
    }
}

TEST_F(UpdateCommands, DigestFailuresInstallNothing) {
    struct Case {
        const char* label;
        std::string published;
        std::string error;
        int installer_requests;
    } cases[] = {
        {"63 digits", std::string(63, 'a'),
         "Update rejected: no valid sha256 published for this update. Nothing was installed.", 0},
        {"mismatch", std::string(64, '0'), "Update rejected: downloaded installer sha256 ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the request counters so that each row counts only its own installer requests.
        svc_.admin("DELETE", "/admin/stats");
        svc_.configure({{"installer_sha256", c.published}});
        const HelperRun run = helper("--download-update");
        EXPECT_EQ(run.exit_code, 1);
        ASSERT_EQ(run.last()["event"], "error");
        // A starts-with comparison, because in the mismatch row the computed digest follows the
        // expected text.
        EXPECT_EQ(run.last()["error"].get<std::string>().rfind(c.error, 0), 0u);
        // A malformed digest is refused before the installer is requested; a well-formed wrong one
        // can only be found out after one full download.
        EXPECT_EQ(svc_.stats()["requests"].value("GET " + INSTALLER_PATH, 0), c.installer_requests);
        EXPECT_TRUE(downloaded_files().empty());
    }
    // The all-zero digest of the last row is still configured, so another run gives the mismatch
    // message again. Its published part is cut to 12 digits, hence the twelve zeros.
    const std::string mismatch = helper("--download-update").last()["error"];
    EXPECT_NE(mismatch.find("… does not match published 000000000000…. Nothing was installed."),
              std::string::npos)
        << mismatch;
    // This entry dates from the first row, so it also shows that the log survives the two later
    // runs.
    EXPECT_NE(helper_log().find("update rejected: no valid sha256"), std::string::npos);
}

TEST_F(UpdateCommands, DroppedDownloadRemovesThePartFile) {
    svc_.configure({{"installer_size", 1048576}});
    // The cut falls after the first 262144-byte chunk and well short of the 1048576 bytes
    // announced, so the transfer has started but cannot complete.
    svc_.inject_fault({{"path", INSTALLER_PATH}, {"drop_download_after_bytes", 300000}});
    const HelperRun run = helper("--download-update");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.last()["error"], "Update download failed (network" + DOWNLOAD_FAILED_END);
    EXPECT_TRUE(downloaded_files().empty());
    EXPECT_NE(helper_log().find("update failed: network: "), std::string::npos);
}

TEST_F(UpdateCommands, InstallOutsideWindowsStopsAfterTheDownload) {
#if defined(_WIN32)
    GTEST_SKIP() << "on Windows the command starts the downloaded installer with elevation";
#endif
    const HelperRun run = helper("--install-update");
    EXPECT_EQ(run.exit_code, 1);
    // The 1000-byte installer arrives in one chunk, which gives progress at 0 and 100. The third
    // progress event announces the installation, and the refused launch gives the error.
    EXPECT_EQ(run.names(), (std::vector<std::string>{"progress", "progress", "progress", "error"}));
    EXPECT_EQ(run.events[2], (json{{"event", "progress"},
                                   {"message", "Installing (approve the Windows prompt)…"}}));
    // A refused launch uses the same sentence as a failed download, with "unsupported" as its
    // kind. The exception's own text goes to the log.
    EXPECT_EQ(run.last()["error"], "Update download failed (unsupported" + DOWNLOAD_FAILED_END);
    EXPECT_NE(helper_log().find("update failed: unsupported: auto-update installs on Windows only"),
              std::string::npos);
}

// Same setup with a service that has no TLS, so the installer URL it publishes starts with
// "http:".
class UpdateCommandsPlainHttp : public UpdateCommands {
  protected:
    UpdateCommandsPlainHttp() : UpdateCommands(false) {}
};

TEST_F(UpdateCommandsPlainHttp, HttpInstallerUrlIsRefused) {
    const HelperRun run = helper("--download-update");
    EXPECT_EQ(run.exit_code, 1);
    // The opening progress event shows that the update check itself worked over plain HTTP; the
    // refusal concerns only the installer URL.
    EXPECT_EQ(run.names(), (std::vector<std::string>{"progress", "error"}));
    EXPECT_EQ(run.last()["error"], "Update download failed (url" + DOWNLOAD_FAILED_END);
    EXPECT_EQ(svc_.stats()["requests"].value("GET " + INSTALLER_PATH, 0), 0);
    EXPECT_NE(helper_log().find("update failed: url: update URL must be https"), std::string::npos);
}

} // namespace
