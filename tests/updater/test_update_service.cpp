// check and download_verified against the reference service over HTTPS:
// what is published, what reaches the service, and what is left on disk.
#include "environment.hpp"
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "ref_service.hpp"
#include "temp_dir.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kestrune::json;
using kestrune::testing::RefService;
using kestrune::testing::RefServiceOptions;
using kestrune::testing::TempDir;
namespace updater = kestrune::updater;

namespace {

// Doubles as the tail of the expected URL, the key of the service's counters and header records,
// and the path a fault applies to. It has to match what the service publishes, or
// installer_requests() would fall back to 0.
const std::string INSTALLER_PATH = "/downloads/Kestrune-Setup-1.0.7.exe";

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    // directory_iterator yields names in no set order and throws when the folder is missing, hence
    // the sort here and the create_directories in the fixture.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Starts a service, points the CA variable at its certificate file and builds a client on it, anew
// for each test, so a fault or setting from one test does not reach the next. Members are
// initialised in declaration order: options() runs while client_ is being built and reads temp_
// and svc_, so both must stay declared above it.
class UpdateService : public ::testing::Test {
  protected:
    UpdateService()
        : svc_(RefServiceOptions{{"--latest-version", "1.0.7", "--installer-size", "1048576"},
                                 true}),
          ca_("KESTRUNE_CA_BUNDLE", svc_.ca_file()), client_(options()) {
        fs::create_directories(dest());
    }

    kestrune::Kestrune::Options options() const {
        kestrune::Kestrune::Options o;
        o.api = svc_.url() + "/";
        o.store = kestrune::TokenStore(temp_ / "device.json");
        o.log = [](const std::string&) {};
        return o;
    }
    fs::path dest() const { return temp_ / "dest"; }
    // A path the service has not counted has no entry, and value() turns that into 0 instead of an
    // error.
    int installer_requests() const {
        return svc_.stats()["requests"].value("GET " + INSTALLER_PATH, 0);
    }
    // The download of what `check` published, percents collected.
    fs::path download(std::vector<int>* percents = nullptr) const {
        const auto info = updater::check(client_);
        return updater::download_verified(info.url, info.sha256, dest(), [&](int percent) {
            if (percents != nullptr) {
                percents->push_back(percent);
            }
        });
    }

    TempDir temp_;
    RefService svc_;
    kestrune::testing::ScopedEnv ca_;
    kestrune::Kestrune client_;
};

TEST_F(UpdateService, CheckReportsThePublishedVersion) {
    const auto info = updater::check(client_);
    EXPECT_EQ(info.current, "1.0.6");
    EXPECT_EQ(info.latest, "1.0.7");
    EXPECT_EQ(info.url, svc_.url() + INSTALLER_PATH) << "a relative URL gets the base URL";
    EXPECT_EQ(info.sha256.size(), 64u);
    EXPECT_EQ(info.notes, "Bug fixes and improvements.");
    EXPECT_TRUE(info.update);

    const json headers = svc_.stats()["last_headers"]["GET /api/desktop/latest"];
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        json::array({"User-Agent", "kestrune-desktop/1.0.6"})),
              headers.end());
    EXPECT_EQ(std::count_if(headers.begin(), headers.end(),
                            [](const json& h) { return h[0] == "Authorization"; }),
              0);

    // The running version is 1.0.6, so only v1.0.8 counts as newer: the leading v does not get in
    // the way, and neither the beta of the same version nor the shorter 1.0 is an update. latest
    // comes back exactly as published, v included.
    for (const auto& [published, update] : std::vector<std::pair<std::string, bool>>{
             {"1.0.6", false}, {"v1.0.8", true}, {"1.0.6-beta", false}, {"1.0", false}}) {
        SCOPED_TRACE(published);
        svc_.configure({{"latest_version", published}});
        const auto again = updater::check(client_);
        EXPECT_EQ(again.latest, published);
        EXPECT_EQ(again.update, update);
    }
}

TEST_F(UpdateService, CheckWithoutVersionOffersNothing) {
    svc_.inject_fault({{"path", "/api/desktop/latest"},
                       {"status", 200},
                       {"body", R"({"notes": "n"})"},
                       {"times", -1}});
    const auto info = updater::check(client_);
    EXPECT_EQ(info.to_json(), (json{{"current", "1.0.6"},
                                    {"latest", nullptr},
                                    {"url", ""},
                                    {"sha256", ""},
                                    {"notes", "n"},
                                    {"update", false}}));
}

TEST_F(UpdateService, CheckFailsOnErrorStatusAndNonJson) {
    // The body is valid JSON, so the status alone has to cause the ApiError; the second fault
    // reverses this, with status 200 and a body that does not parse.
    svc_.inject_fault({{"path", "/api/desktop/latest"}, {"status", 503}, {"body", "{}"}});
    EXPECT_THROW(updater::check(client_), kestrune::ApiError);
    svc_.inject_fault({{"path", "/api/desktop/latest"},
                       {"status", 200},
                       {"body", "<html>"},
                       {"content_type", "text/html"}});
    EXPECT_THROW(updater::check(client_), kestrune::DecodeError);
}

TEST_F(UpdateService, UpperCaseDigestIsAccepted) {
    std::string digest = updater::check(client_).sha256;
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    svc_.configure({{"installer_sha256", digest}});
    std::vector<int> percents;
    const fs::path path = download(&percents);
    EXPECT_EQ(fs::file_size(path), 1048576u);
    // A quarter of 1048576 bytes is 262144, and one report is expected for each quarter, with no
    // leading 0 and no second 100.
    EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100}));

    const json headers = svc_.stats()["last_headers"]["GET " + INSTALLER_PATH];
    EXPECT_NE(
        std::find(headers.begin(), headers.end(), json::array({"User-Agent", "kestrune-desktop"})),
        headers.end());
}

TEST_F(UpdateService, ShortDigestIsRefusedBeforeAnyRequest) {
    // One character short of the 64 that a SHA-256 takes in hex, so no file can match it; the zero
    // count shows the refusal comes before the installer is fetched.
    svc_.configure({{"installer_sha256", std::string(63, 'a')}});
    EXPECT_THROW(download(), updater::ShaMismatch);
    EXPECT_EQ(installer_requests(), 0);
    EXPECT_TRUE(listing(dest()).empty());
}

TEST_F(UpdateService, MismatchLeavesNothingBehind) {
    // Well formed at 64 characters, so unlike the 63-character digest it is refused only once the
    // installer has been requested and hashed.
    svc_.configure({{"installer_sha256", std::string(64, '0')}});
    EXPECT_THROW(download(), updater::ShaMismatch);
    EXPECT_EQ(installer_requests(), 1);
    EXPECT_TRUE(listing(dest()).empty()) << "neither the .part file nor the installer";
}

TEST_F(UpdateService, DownloadWithoutLengthReportsNoPercent) {
    svc_.configure({{"installer_chunked", true}});
    std::vector<int> percents;
    const fs::path path = download(&percents);
    EXPECT_EQ(fs::file_size(path), 1048576u);
    EXPECT_TRUE(percents.empty());
}

TEST_F(UpdateService, DroppedConnectionRemovesThePartFile) {
    // 600000 of 1048576 bytes is about 57 percent, so the reports may get as far as 50 but not to
    // 100.
    svc_.inject_fault({{"path", INSTALLER_PATH}, {"drop_download_after_bytes", 600000}});
    std::vector<int> percents;
    try {
        download(&percents);
        // Reached only if the download returns normally. An exception of another type passes the
        // catch below and fails the test as well.
        FAIL() << "a cut transfer was accepted";
    } catch (const kestrune::TransportError& error) {
        EXPECT_EQ(kestrune::kind_text(error.kind()), "network") << error.what();
    }
    // The service resets the connection, so how much of what it sent arrives varies.
    EXPECT_TRUE(listing(dest()).empty());
    EXPECT_TRUE(percents.empty() || percents.back() < 100);
}

} // namespace
