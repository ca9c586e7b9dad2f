// The in-dock update from the dock through the real helper against the local
// reference service publishing 1.0.7: the offer, a download whose digest was
// tampered with, then a verified download that a runner installs.
#include "dock/kestrune_dock.hpp"
#include "ref_service.hpp"
#include "stand_in_host.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrune::testing::RefService;
using kestrune::testing::RefServiceOptions;
using kestrune::testing::StandInHost;
using kestrune::testing::TempDir;
using kestrune::testing::waitUntil;

// Binary mode keeps every byte as given, and the stream closes on return, so the content is
// flushed before the service, the helper or the runner opens the file.
void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that can't be opened yields an empty string, so a missing manifest shows up as a failed
// comparison instead of an exception.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One emission of updateStateChanged, kept in order of arrival.
struct Change {
    QString state;
    QString text;
    QString status; // the status line when it changed
};

// Members are destroyed in reverse order of declaration, so host outlives the dock built on it and
// temp goes last.
class DockUpdateService : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* dir : {"home", "config", "tmp"}) {
            fs::create_directories(temp / dir);
        }
        // An installer large enough to be reported in several steps.
        std::string installer(600 * 1024, '\0');
        for (std::size_t i = 0; i < installer.size(); ++i) {
            // The pattern repeats only every 251 bytes (0, 131, 11, 142, ...), so a shifted or
            // truncated copy differs from the published file, which a constant fill would hide
            // when shifted.
            installer[i] = static_cast<char>((i * 131) % 251);
        }
        published = temp / "Kestrune-Setup-1.0.7.exe";
        writeFile(published, installer);
        manifest = temp / "manifest.json";
        // Older than the 1.0.7 the service publishes, so the check has an update to offer.
        writeFile(manifest, R"({"version":"1.0.6"})");
        // Stands in for the installer: it takes only the file that was
        // published, and records the version it installed.
        runner = temp / "runner.sh";
        // cmp exits non-zero on any difference, and the script then stops with 7 before touching
        // the manifest. $KESTRUNE_MANIFEST is expanded when the script runs, so it has to come
        // from the inherited environment.
        writeFile(runner, "#!/bin/sh\ncmp -s \"$1\" '" + published.string() +
                              "' || exit 7\nprintf '{\"version\":\"1.0.7\"}' > "
                              "\"$KESTRUNE_MANIFEST\"\n");
        fs::permissions(runner, fs::perms::owner_all);

        // Started before the environment is filled in, because the URL and CA file come from the
        // running service. The notes carry a tag and an ampersand to exercise escaping in the
        // tooltip.
        service = std::make_unique<RefService>(
            RefServiceOptions{{"--latest-version", "1.0.7", "--latest-notes",
                               "Fixes <b>crash</b> & more", "--installer", published.string()},
                              true});
        // The helper runs with these; it inherits them from this process.
        qputenv("HOME", (temp / "home").string().c_str());
        qputenv("XDG_CONFIG_HOME", (temp / "config").string().c_str());
        qputenv("TMPDIR", (temp / "tmp").string().c_str());
        qputenv("KESTRUNE_API", service->url().c_str());
        qputenv("KESTRUNE_CA_BUNDLE", service->ca_file().c_str());
        qputenv("KESTRUNE_HELPER", KESTRUNE_BINARY);
        qputenv("KESTRUNE_MANIFEST", manifest.string().c_str());
        qputenv("KESTRUNE_UPDATE_RUNNER", runner.string().c_str());

        // Built after the environment is complete, so neither the dock nor a helper it starts can
        // see a half-set configuration.
        dock = std::make_unique<KestruneDock>(host);
        button = dock->findChild<QPushButton*>(QStringLiteral("updateBtn"));
        status = dock->findChild<QLabel*>(QStringLiteral("status"));
        // The lambda runs directly inside the emission, so status->text() is the label at that
        // very moment. The tests therefore also require the label to be updated before the signal
        // goes out.
        QObject::connect(dock.get(), &KestruneDock::updateStateChanged,
                         [this](const QString& state, const QString& text) {
                             changes.push_back({state, text, status->text()});
                         });
    }
    // The dock goes first: its connection captures this and uses status, which is the dock's own
    // child.
    void TearDown() override {
        dock.reset();
        for (const char* name : {"KESTRUNE_API", "KESTRUNE_CA_BUNDLE", "KESTRUNE_HELPER",
                                 "KESTRUNE_MANIFEST", "KESTRUNE_UPDATE_RUNNER"}) {
            qunsetenv(name);
        }
    }

    // Empty until the first signal, which matches none of the awaited states.
    QString state() const { return changes.empty() ? QString() : changes.back().state; }
    // Clicks the button and waits until the update has come to rest.
    void clickAndSettle() {
        // Without this, the "error" left by an earlier attempt would end the wait at once. A
        // failed ASSERT below leaves only this method, so the test checks the final state itself.
        changes.clear();
        button->click();
        ASSERT_TRUE(waitUntil(
            [this] {
                return state() == QLatin1String("error") || state() == QLatin1String("done");
            },
            60000))
            << "the update is still " << state().toStdString();
    }
    QStringList texts() const {
        QStringList out;
        for (const Change& change : changes) {
            out << change.text;
        }
        return out;
    }

    TempDir temp;
    fs::path published;
    fs::path manifest;
    fs::path runner;
    std::unique_ptr<RefService> service;
    StandInHost host;
    std::unique_ptr<KestruneDock> dock;
    // Both are owned by the dock and dangle once it is reset.
    QPushButton* button = nullptr;
    QLabel* status = nullptr;
    std::vector<Change> changes;
};

TEST_F(DockUpdateService, FromTheOfferToTheInstalledVersion) {
    dock->checkUpdate();
    ASSERT_TRUE(waitUntil([this] { return state() == QLatin1String("available"); }, 60000));
    EXPECT_EQ(button->text(), QString::fromUtf8("Update available v1.0.7 — Update now"));
    EXPECT_TRUE(button->isEnabled());
    QTextDocument notes;
    // Parsing the tooltip as HTML and reading it back as plain text proves the escaping: unescaped
    // notes would lose their tags and read "Fixes crash & more".
    notes.setHtml(button->toolTip());
    EXPECT_EQ(notes.toPlainText(), QStringLiteral("Fixes <b>crash</b> & more"));

    // A digest that does not match: nothing reaches the installer.
    const std::string digest = service->request("GET", "/api/desktop/latest").json()["sha256"];
    // The real digest was fetched before this override, since the expected message quotes the
    // first 12 digits of both hashes.
    service->configure({{"installer_sha256", std::string(64, '0')}});
    clickAndSettle();
    const QString rejected =
        QString::fromUtf8("Update rejected: downloaded installer sha256 %1… does not match "
                          "published 000000000000…. Nothing was installed. Retry update")
            .arg(QString::fromStdString(digest.substr(0, 12)));
    ASSERT_EQ(changes.back().state, QStringLiteral("error"));
    EXPECT_EQ(changes.back().text, rejected);
    EXPECT_EQ(changes.back().status, rejected);
    EXPECT_TRUE(button->isEnabled());
    // The install step announces itself with this text, so its absence shows the attempt stopped
    // before it.
    EXPECT_FALSE(
        texts().contains(QString::fromUtf8("Installing v1.0.7… (approve the Windows prompt)")));
    EXPECT_EQ(readFile(manifest), R"({"version":"1.0.6"})");

    // The true digest again: the same button retries and installs.
    service->configure({{"installer_sha256", ""}});
    clickAndSettle();
    const QString installed = QStringLiteral("Update installed (v1.0.7). Restart OBS to finish.");
    ASSERT_EQ(changes.back().state, QStringLiteral("done")) << changes.back().text.toStdString();
    EXPECT_EQ(changes.back().text, installed);
    EXPECT_EQ(changes.back().status, installed);
    EXPECT_EQ(button->text(), installed);
    EXPECT_FALSE(button->isEnabled());
    const QStringList shown = texts();
    // The list was cleared before the click, so front() is the first report of this attempt. Later
    // percentages depend on how the data arrives, so only the 100% step is looked for.
    EXPECT_EQ(shown.front(), QString::fromUtf8("Downloading v1.0.7… 0%"));
    EXPECT_TRUE(shown.contains(QString::fromUtf8("Downloading v1.0.7… 100%")));
    EXPECT_TRUE(
        shown.contains(QString::fromUtf8("Installing v1.0.7… (approve the Windows prompt)")));
    // The runner writes this text only after cmp found the downloaded file identical to the
    // published one.
    EXPECT_EQ(readFile(manifest), R"({"version":"1.0.7"})");
}

} // namespace
