// Caption preview, latest version and installer, pages, redirects, HTTPS, clean stop.
#include "helpers.hpp"
#include "temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace refsvc_test {
namespace {

using kestrune::testing::RefServiceOptions;
using kestrune::testing::TempDir;
using nlohmann::json;

// Fetches one picture for each variant and uses its digest as a map key, so two variants that look
// alike collide and are both named in the message.
TEST(Preview, IsAPngThatDependsOnEveryChoice) {
    RefService svc;
    const std::string base = "layout=vtuber-bubble&style=onyx&font=bebas&pos=bottom";
    // Each entry after the base changes one parameter and keeps the other three, so a collision
    // with the base points at the choice that was ignored.
    const std::map<std::string, std::string> variants{
        {"base", base},
        {"layout", "layout=podcast&style=onyx&font=bebas&pos=bottom"},
        {"style", "layout=vtuber-bubble&style=neon&font=bebas&pos=bottom"},
        {"font", "layout=vtuber-bubble&style=onyx&font=bangers&pos=bottom"},
        {"pos", "layout=vtuber-bubble&style=onyx&font=bebas&pos=top"},
    };
    std::map<std::string, std::string> images; // digest -> variant
    for (const auto& [label, query] : variants) {
        const HttpReply r = svc.request("GET", "/api/preview.png?" + query);
        ASSERT_EQ(r.status, 200) << label << ": " << r.body;
        EXPECT_EQ(r.headers.find("Content-Type")->second, "image/png");
        ASSERT_GT(r.body.size(), 8u);
        // The PNG signature is 8 bytes long; the size check above makes sure there are that many
        // to compare.
        EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << label;
        // emplace leaves an existing entry alone and returns it, so "it" is the earlier variant
        // when "fresh" is false.
        const auto [it, fresh] = images.emplace(sha256_hex(r.body), label);
        EXPECT_TRUE(fresh) << label << " looks the same as " << it->second;
    }
    // The same choices give the same picture, also from a second service.
    RefService other;
    EXPECT_EQ(sha256_hex(other.request("GET", "/api/preview.png?" + base).body),
              sha256_hex(svc.request("GET", "/api/preview.png?" + base).body));
}

// Follows the published link and hashes the bytes that arrive, so the digest is checked against
// the real download.
TEST(Latest, PublishesTheInstallerWithItsDigest) {
    RefService svc({"--latest-version", "1.0.7", "--latest-notes", "Faster clips",
                    "--installer-size", "300000"});
    const HttpReply r = svc.request("GET", "/api/desktop/latest");
    ASSERT_EQ(r.status, 200);
    const json j = r.json();
    EXPECT_EQ(j["version"], "1.0.7");
    EXPECT_EQ(j["notes"], "Faster clips");
    const std::string url = j["url"];
    // A fatal check, because the link is used next as a request path and must start with a slash.
    ASSERT_EQ(url.rfind("/", 0), 0u) << "relative by default: " << url;
    const HttpReply file = svc.request("GET", url);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body.size(), 300000u);
    EXPECT_EQ(file.headers.find("Content-Length")->second, "300000");
    EXPECT_EQ(j["sha256"], sha256_hex(file.body));
}

TEST(Latest, VariantsForTheUpdaterTests) {
    // Declared before the service and therefore destroyed after it, so the installer file exists
    // for as long as the service may read it.
    TempDir tmp;
    const std::string content = "an installer of our own";
    // The temporary stream is flushed and closed at the end of this statement, before the service
    // starts with the file.
    std::ofstream(tmp / "setup.exe", std::ios::binary) << content;
    RefService svc({"--installer", (tmp / "setup.exe").string(), "--absolute-installer-url",
                    "--installer-chunked"});
    const json j = svc.request("GET", "/api/desktop/latest").json();
    EXPECT_EQ(j["sha256"], sha256_hex(content));
    const std::string url = j["url"];
    ASSERT_EQ(url.rfind(svc.url() + "/", 0), 0u) << url;
    // Cuts the base URL off again, as request expects a path: what remains starts at the slash
    // checked above.
    const HttpReply file = svc.request("GET", url.substr(svc.url().size()));
    EXPECT_EQ(file.body, content);
    // A chunked reply gives no length in advance, so a client cannot know the total size before
    // the end.
    EXPECT_EQ(file.headers.count("Content-Length"), 0u);
    EXPECT_EQ(file.headers.find("Transfer-Encoding")->second, "chunked");

    // Replaces the published digest and link at run time. Neither has to match the installer being
    // served, which lets a test announce a wrong digest or an unreachable address.
    svc.configure({{"installer_sha256", std::string(64, 'a')},
                   {"installer_url", "http://127.0.0.1:9/plain.exe"}});
    const json changed = svc.request("GET", "/api/desktop/latest").json();
    EXPECT_EQ(changed["sha256"], std::string(64, 'a'));
    EXPECT_EQ(changed["url"], "http://127.0.0.1:9/plain.exe");
}

TEST(Pages, AreHtml) {
    RefService svc;
    for (const char* path : {"/addons", "/device", "/consent"}) {
        const HttpReply r = svc.request("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        // Only the start of the type is compared, so a charset after it is accepted.
        EXPECT_EQ(r.headers.find("Content-Type")->second.rfind("text/html", 0), 0u) << path;
        EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u) << path;
        EXPECT_NE(r.body.find("</html>"), std::string::npos) << path;
    }
}

// The redirect must come back unfollowed, or the status and Location seen here would be those of
// the target.
TEST(Redirect, AnswersTheAskedStatusAndLocation) {
    RefService svc;
    for (const int status : {301, 302, 307, 308}) {
        const HttpReply r = svc.request("GET", "/admin/redirect?to=/api/desktop/latest&status=" +
                                                   std::to_string(status));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.headers.find("Location")->second, "/api/desktop/latest");
    }
}

TEST(Https, ServesWithTheGeneratedCertificateOnly) {
    // The empty list means no extra arguments; the second member switches the service to HTTPS.
    RefService svc(RefServiceOptions{{}, true});
    ASSERT_EQ(svc.url().rfind("https://127.0.0.1:", 0), 0u) << svc.url();
    ASSERT_FALSE(svc.ca_file().empty());
    EXPECT_EQ(svc.request("GET", "/api/desktop/latest").status, 200);

    const std::string port = svc.url().substr(svc.url().rfind(':') + 1);
    // Verification compares the host in the URL with the certificate, so the certificate has to
    // cover both the address and the name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        httplib::Client trusting("https://" + host + ":" + port);
        trusting.set_ca_cert_path(svc.ca_file().c_str());
        trusting.enable_server_certificate_verification(true);
        const auto ok = trusting.Get("/addons");
        ASSERT_TRUE(ok) << host << ": " << httplib::to_string(ok.error());
        EXPECT_EQ(ok->status, 200);
    }
    // The same server with a CA file that does not exist: verification has nothing to trust, so
    // the handshake fails and the result is false.
    httplib::Client stranger(svc.url());
    stranger.set_ca_cert_path("/nonexistent-ca.pem");
    stranger.enable_server_certificate_verification(true);
    EXPECT_FALSE(stranger.Get("/addons")) << "a client without our CA must not connect";
}

TEST(Lifecycle, StopsCleanlyOnSigterm) {
    RefService svc;
    EXPECT_EQ(svc.request("GET", "/admin/health").status, 200);
    // stop() must return 0; a service that ended with an error or was killed would not pass.
    EXPECT_EQ(svc.stop(), 0);
}

} // namespace
} // namespace refsvc_test
