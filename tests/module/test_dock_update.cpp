// The in-dock update against a scripted helper, scripted installer runners
// and a stand-in for the elevated installer start, with a hand-driven clock.
#include "dock/kestrune_dock.hpp"
#include "stand_in_host.hpp"
#include "update/installed_version.hpp"
#include "update/installer_launch.hpp"
#include "url_recorder.hpp"
#include "wait_until.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

namespace {

using kestrune::testing::UrlRecorder;

using kestrune::InstallerStart;
using kestrune::testing::StandInHost;
using kestrune::testing::waitUntil;
using Outcome = InstallerStart::Outcome;

// The error sheet has no rule for a disabled button because the button stays clickable after an
// error, for the retry. The normal sheet needs one: the button is disabled while downloading or
// installing and should keep its green text instead of going grey.
const char* const errorSheet =
    "QPushButton{background:#2a1418;color:#ff8a9a;border:1px solid #7a2a3a;border-radius:6px;"
    "padding:4px;text-align:left}";
const char* const normalSheet =
    "QPushButton{background:#1d2a14;color:#b8ff6a;border:1px solid #4f7a2a;border-radius:6px;"
    "padding:4px;text-align:left}QPushButton:disabled{color:#b8ff6a}";

QString utf8(const char* text) {
    return QString::fromUtf8(text);
}

// What the stand-in for the elevated start answers, and what it was asked.
struct LauncherScript {
    InstallerStart start{Outcome::started, reinterpret_cast<void*>(0x1234), 0};
    std::optional<int> exitCode; // none: the installer never ends
    int runningPolls = 0;        // polls that still see it running first
    QStringList started;         // the installer paths it was given
    int polls = 0;
    int released = 0;
    bool installs = true; // whether this system can run the installer
};

class ScriptedLauncher final : public kestrune::InstallerLauncher {
  public:
    explicit ScriptedLauncher(std::shared_ptr<LauncherScript> answers)
        : script(std::move(answers)) {}

    InstallerStart startElevated(const QString& path) override {
        script->started << path;
        return script->start;
    }
    std::optional<int> exitCode(void* /*process*/) override {
        ++script->polls;
        if (!script->exitCode || script->polls <= script->runningPolls) {
            return std::nullopt;
        }
        return script->exitCode;
    }
    void release(void* /*process*/) override { ++script->released; }
    bool canInstall() const override { return script->installs; }

  private:
    std::shared_ptr<LauncherScript> script;
};

// Test names from the rows, so they stay readable and stable.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& row) {
    // GoogleTest accepts only letters, digits and underscores here, and every name within a suite
    // has to be unique.
    return row.param.name;
}

// Writes a shell script that a test can start as a program. Passing executable as false gives a
// file that exists but can't be started, which is a different failure from a missing one.
void writeScript(const QString& path, const QByteArray& body, bool executable = true) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body + '\n');
    // Closed before the permissions are set and the script is run, so that the whole text is on
    // disk and no writer still holds the file.
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable) {
        permissions |= QFile::ExeOwner;
    }
    // Replaces the whole permission set, so writing over an earlier executable script with
    // executable false also takes its execute bit away.
    file.setPermissions(permissions);
}

// What a tool tip shows once Qt has read it (rich text or not).
QString shownToolTip(const QString& toolTip) {
    // Qt tool tips have no format setting and guess from the content, so this repeats the same
    // guess. A raw "<b>crash</b>" would be taken as HTML and come back as "crash"; text that was
    // escaped properly comes back with its tags visible.
    QTextDocument document;
    if (Qt::mightBeRichText(toolTip)) {
        document.setHtml(toolTip);
    } else {
        document.setPlainText(toolTip);
    }
    return document.toPlainText();
}

// Drives the whole update path: the helper is a shell script rewritten by each test, the installer
// start is the scripted launcher or a runner program, and time is a plain number. Each
// updateStateChanged signal is recorded, so a test can check the order of the states and not just
// the last one.
class DockUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        helper = folder.filePath(QStringLiteral("helper.sh"));
        manifest = folder.filePath(QStringLiteral("manifest.json"));
        // The environment has to be ready before the dock is built, since the dock may start
        // helper runs of its own.
        qputenv("KESTRUNE_HELPER", helper.toUtf8());
        qputenv("KESTRUNE_MANIFEST", manifest.toUtf8());
        // Without a runner set, an install goes to the scripted launcher. A test that wants a
        // runner sets the variable after this.
        qunsetenv("KESTRUNE_UPDATE_RUNNER");
        writeHelper("", "");
        dock = std::make_unique<KestruneDock>(host);
        // Must come before any install, so that no real elevated start can happen. The clock reads
        // the fixture's "now" at each call, so assigning to it moves the dock's time.
        dock->useInstallerPlatform(std::make_unique<ScriptedLauncher>(launcher),
                                   [this] { return now; });
        button = dock->findChild<QPushButton*>(QStringLiteral("updateBtn"));
        status = dock->findChild<QLabel*>(QStringLiteral("status"));
        pollTimer = dock->findChild<QTimer*>(QStringLiteral("installerPollTimer"));
        // Connected after construction, so the list holds only what happens once the test is
        // running.
        QObject::connect(dock.get(), &KestruneDock::updateStateChanged,
                         [this](const QString& state, const QString& text) {
                             changes.emplace_back(state, text);
                         });
    }
    void TearDown() override {
        // Environment variables outlive the fixture and would leak into the next test in the same
        // process.
        qunsetenv("KESTRUNE_MANIFEST");
        qunsetenv("KESTRUNE_UPDATE_RUNNER");
    }

    // The helper answers the two update commands with these script lines;
    // the dock's other runs get silence.
    void writeHelper(const QByteArray& check, const QByteArray& download, bool executable = true) {
        // The script picks its branch by the first argument; other arguments match nothing and
        // reach the final "exit 0". A snippet may end the run itself: with "exit 2" as download,
        // the --download-update run ends with code 2.
        writeScript(helper,
                    "case \"$1\" in\n--check-update) " + check + "\n;;\n--download-update) " +
                        download + "\n;;\nesac\nexit 0",
                    executable);
    }
    void writeManifest(const QByteArray& bytes) {
        QFile file(manifest);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Processes of the dock still under way whose first argument is `flag`
    // (any, for an empty flag). One that never started is not under way.
    int running(const QString& flag = {}) const {
        int count = 0;
        // Looks only at the dock's child processes. value(0) gives an empty string for a process
        // without arguments, where an index would go out of range.
        for (const QProcess* process : dock->findChildren<QProcess*>()) {
            if (process->state() != QProcess::NotRunning &&
                (flag.isEmpty() || process->arguments().value(0) == flag)) {
                ++count;
            }
        }
        return count;
    }
    bool idle() const { return running() == 0; }
    // Waits for every run of the dock, not only the update ones, because running() is asked
    // without a flag. An installer started by the scripted launcher is not a process and doesn't
    // hold this up.
    bool waitIdle() const {
        return waitUntil([this] { return idle(); });
    }

    // The offer for 1.0.7 from a check, as the start of most cases.
    void offer() {
        // Also replaces the download branch with nothing, so a test that goes on to click must
        // write its own helper after calling offer().
        writeHelper(
            R"(printf '{"event":"update","latest":"1.0.7","notes":"Fixes","update":true}\n')", "");
        dock->checkUpdate();
        ASSERT_TRUE(waitIdle());
        ASSERT_EQ(button->text(), utf8("Update available v1.0.7 — Update now"));
        // Drops the "available" entry, so the recorded changes start with the action under test.
        changes.clear();
    }

    QStringList texts() const {
        QStringList out;
        for (const auto& change : changes) {
            out << change.second;
        }
        return out;
    }
    // Empty while nothing has been recorded since the last clear.
    QString lastState() const { return changes.empty() ? QString() : changes.back().first; }

    // What the button and the status line show for the last change.
    void expectShows(const QString& state, const QString& text) const {
        // Suits the states that follow a click, where the button, its tool tip and the status line
        // all show the same text. A fresh offer differs: its tool tip holds the release notes and
        // the status line stays as it was.
        const bool error = state == QLatin1String("error");
        EXPECT_EQ(lastState(), state);
        EXPECT_EQ(button->text(), text);
        EXPECT_TRUE(button->isVisibleTo(dock.get()));
        // Only an offer and an error can be clicked; downloading, installing and done leave the
        // button disabled.
        EXPECT_EQ(button->isEnabled(), error || state == QLatin1String("available"));
        EXPECT_EQ(button->styleSheet(), utf8(error ? errorSheet : normalSheet));
        EXPECT_EQ(shownToolTip(button->toolTip()), text);
        EXPECT_EQ(status->text(), text);
        EXPECT_EQ(status->styleSheet(), error ? "color:#ff6b81" : "color:#8a90a6");
    }

    QTemporaryDir folder;
    QString helper;
    QString manifest;
    StandInHost host;
    // Shared with the ScriptedLauncher that the dock owns, so it stays readable after the launcher
    // is gone.
    std::shared_ptr<LauncherScript> launcher = std::make_shared<LauncherScript>();
    // In milliseconds, and moved only by the tests.
    std::int64_t now = 0;
    std::unique_ptr<KestruneDock> dock;
    QPushButton* button = nullptr;
    QLabel* status = nullptr;
    QTimer* pollTimer = nullptr;
    // State and text of each updateStateChanged signal, in the order they were sent.
    std::vector<std::pair<QString, QString>> changes;
};

// The notes contain tags and a bare ampersand on purpose: the tool tip has to show them letter for
// letter. A check speaks only through the button, so the status line keeps its starting text.
TEST_F(DockUpdate, ACheckThatFindsANewerVersionOffersIt) {
    writeHelper(
        R"(printf '{"event":"update","current":"1.0.6","latest":"1.0.7","notes":"Fixes <b>crash</b> & <img src=x>","update":true}\n')",
        "");
    dock->checkUpdate();
    ASSERT_TRUE(waitIdle());

    const QString offerText = utf8("Update available v1.0.7 — Update now");
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0], std::make_pair(QStringLiteral("available"), offerText));
    EXPECT_EQ(button->text(), offerText);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(button->isVisibleTo(dock.get()));
    EXPECT_EQ(button->styleSheet(), utf8(normalSheet));
    // The service's notes are shown as they are, never read as markup.
    EXPECT_EQ(shownToolTip(button->toolTip()), utf8("Fixes <b>crash</b> & <img src=x>"));
    EXPECT_EQ(status->text(), utf8("Starting…"));
}

TEST_F(DockUpdate, ChecksWithoutANewerVersionChangeNothing) {
    const char* const answers[] = {
        R"(printf '{"event":"update","latest":"1.0.6","update":false}\n')",
        R"(printf '{"event":"update","latest":"1.0.7","update":"yes"}\n')",
        R"(printf '{"event":"error","error":"Couldn'"'"'t check for updates (http). Try again later."}\n'; exit 1)",
        "exit 1",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        writeHelper(answer, "");
        dock->checkUpdate();
        ASSERT_TRUE(waitIdle());
        EXPECT_TRUE(changes.empty());
        EXPECT_TRUE(button->isHidden());
    }

    // An error on the button stays there through checks that tell nothing;
    // one that finds no newer version clears it.
    writeHelper("", "exit 2");
    dock->installUpdate();
    ASSERT_TRUE(waitIdle());
    const QString failure =
        QStringLiteral("Update failed: the helper stopped (code 2). Retry update");
    for (const char* answer : std::span(answers).subspan(1)) {
        SCOPED_TRACE(answer);
        writeHelper(answer, "");
        dock->checkUpdate();
        ASSERT_TRUE(waitIdle());
        // The status line may carry the runner's word on a silent failure.
        EXPECT_EQ(lastState(), QStringLiteral("error"));
        EXPECT_EQ(button->text(), failure);
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(button->styleSheet(), utf8(errorSheet));
    }
    writeHelper(answers[0], "");
    dock->checkUpdate();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(lastState(), QString());
    EXPECT_TRUE(button->isHidden());
    EXPECT_EQ(button->styleSheet(), utf8(normalSheet));
}

// Where the dock cannot run the installer, the offer is no download: it
// opens the published link, when that is a web page, for the user to install
// the new version the way they installed this one.
struct ElsewhereCase {
    const char* name;
    const char* url;
    const char* text;
    const char* opened; // null: nothing opens
};
void PrintTo(const ElsewhereCase& row, std::ostream* out) {
    *out << row.name;
}

class DockUpdateElsewhere : public DockUpdate,
                            public ::testing::WithParamInterface<ElsewhereCase> {};

TEST_P(DockUpdateElsewhere, TheOfferSaysWhereToGetIt) {
    const ElsewhereCase& c = GetParam();
    launcher->installs = false;
    const UrlRecorder browser(QStringLiteral("https"));
    const QString downloads = folder.filePath(QStringLiteral("downloads"));
    writeHelper(
        QStringLiteral(R"(printf '{"event":"update","latest":"1.0.7","update":true,"url":"%1"}\n')")
            .arg(QString::fromUtf8(c.url))
            .toUtf8(),
        "echo run >> '" + downloads.toUtf8() + "'");
    dock->checkUpdate();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(button->text(), utf8(c.text));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->styleSheet(), utf8(normalSheet));

    button->click();
    ASSERT_TRUE(waitIdle());
    EXPECT_FALSE(QFile::exists(downloads)) << "a download ran";
    EXPECT_EQ(lastState(), QStringLiteral("available"));
    if (c.opened == nullptr) {
        EXPECT_TRUE(browser.opened.isEmpty());
    } else {
        ASSERT_EQ(browser.opened.size(), 1);
        EXPECT_EQ(browser.opened.first().toString(), QString::fromUtf8(c.opened));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, DockUpdateElsewhere,
    ::testing::Values(
        ElsewhereCase{"WebPage", "https://kestrune.test/get/1.0.7",
                      "Update available v1.0.7 — open the download link (install it the way you "
                      "installed Kestrune)",
                      "https://kestrune.test/get/1.0.7"},
        ElsewhereCase{"PlainHttpIsNoLink", "http://kestrune.test/get/1.0.7",
                      "Update available v1.0.7 — install it the way you installed Kestrune",
                      nullptr},
        ElsewhereCase{"FileIsNoLink", "file:///tmp/setup.exe",
                      "Update available v1.0.7 — install it the way you installed Kestrune",
                      nullptr}),
    caseName<ElsewhereCase>);

// Goes through three situations with one dock: no helper file, a download in progress, and an
// installed update waiting for the restart. In each, checkUpdate() must not start a process.
TEST_F(DockUpdate, NoCheckRunsWithoutAHelperOrWhileAnUpdateIsUnderWay) {
    qputenv("KESTRUNE_HELPER", folder.filePath(QStringLiteral("absent")).toUtf8());
    dock->checkUpdate();
    EXPECT_EQ(running(QStringLiteral("--check-update")), 0);
    // Lets queued calls run first, so a message posted for later would be seen by the next check.
    QCoreApplication::processEvents();
    EXPECT_EQ(status->text(), utf8("Starting…"));
    qputenv("KESTRUNE_HELPER", helper.toUtf8());

    // Downloading: the click's run is the only one.
    writeHelper(R"(printf '{"event":"update","latest":"1.0.7","update":true}\n')",
                "sleep 1; exit 2");
    // The helper sleeps for a second, which keeps this run alive while the calls below try to
    // start another check and another download.
    dock->installUpdate();
    ASSERT_EQ(running(QStringLiteral("--download-update")), 1);
    dock->checkUpdate();
    dock->installUpdate();
    EXPECT_EQ(running(QStringLiteral("--download-update")), 1);
    EXPECT_EQ(running(QStringLiteral("--check-update")), 0);
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(lastState(), QStringLiteral("error"));

    // Done: final until OBS restarts.
    launcher->exitCode = 0;
    dock->runInstaller(QStringLiteral("/tmp/Kestrune-Setup.exe"));
    ASSERT_TRUE(waitUntil([this] { return lastState() == QLatin1String("done"); }));
    changes.clear();
    // After "done", neither a check nor another click may start anything or change the button; the
    // new version is only loaded when OBS restarts.
    dock->checkUpdate();
    dock->installUpdate();
    EXPECT_EQ(running(QStringLiteral("--check-update")), 0);
    EXPECT_EQ(running(QStringLiteral("--download-update")), 0);
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(button->isEnabled());
}

// The check answers after half a second, while the download started behind it takes two. Its offer
// of 1.0.7 arrives in the middle of the download and must be dropped, or the button would become
// clickable again.
TEST_F(DockUpdate, ALateCheckAnswerLeavesADownloadAlone) {
    writeHelper(R"(sleep 0.5; printf '{"event":"update","latest":"1.0.7","update":true}\n')",
                "sleep 2; exit 2");
    dock->checkUpdate();
    dock->installUpdate();
    ASSERT_TRUE(waitUntil([this] { return running(QStringLiteral("--check-update")) == 0; }));
    EXPECT_EQ(lastState(), QStringLiteral("downloading"));
    EXPECT_FALSE(button->isEnabled());
    // Sees the download through to its end, so that no helper run is still going when the fixture
    // is torn down.
    ASSERT_TRUE(waitIdle());
}

TEST_F(DockUpdate, AnEarlierRunEndingLateLeavesTheRetryAlone) {
    offer();
    // A marker file that tells the two runs apart: the first run doesn't find it and creates it,
    // the retry finds it and takes the other branch.
    const QByteArray second = folder.filePath(QStringLiteral("second")).toUtf8();
    // The first run reports its error and lingers; the retry runs longer.
    writeHelper(
        "",
        "if [ -f '" + second + "' ]; then sleep 2; exit 2; fi; touch '" + second +
            R"('; printf '{"event":"error","error":"Update download failed (http). Check your connection and press Retry."}\n'; sleep 0.5; exit 1)");
    // The first run reports its error at once but ends half a second later, with code 1. The retry
    // is clicked in between and runs for two seconds, so for a while both processes exist.
    button->click();
    ASSERT_TRUE(waitUntil([this] { return lastState() == QLatin1String("error"); }));
    button->click();
    // One run left means that the first has ended. Its exit must be ignored because it no longer
    // belongs to the current attempt, so the state is still "downloading".
    ASSERT_TRUE(waitUntil([this] { return running(QStringLiteral("--download-update")) == 1; }));
    EXPECT_EQ(lastState(), QStringLiteral("downloading"));
    ASSERT_TRUE(waitIdle());
    // The code 2 comes from the retry; a code 1 here would mean that the earlier run had been
    // taken for it.
    expectShows(QStringLiteral("error"),
                QStringLiteral("Update failed: the helper stopped (code 2). Retry update"));
}

TEST_F(DockUpdate, AMissingHelperEndsTheClickInItsOwnWords) {
    offer();
    // The offer was made while the helper existed; the file goes missing between the check and the
    // click.
    qputenv("KESTRUNE_HELPER", folder.filePath(QStringLiteral("absent")).toUtf8());
    dock->installUpdate();
    QCoreApplication::processEvents();
    expectShows(QStringLiteral("error"),
                QStringLiteral("Update failed: the Kestrune helper is missing. Retry update"));
    // The click shows its first progress text before the missing helper is reported, so both
    // entries appear, in this order.
    EXPECT_EQ(texts(),
              QStringList({utf8("Downloading v1.0.7… 0%"),
                           "Update failed: the Kestrune helper is missing. Retry update"}));
}

TEST_F(DockUpdate, AHelperThatCannotStartLeavesTheButtonUsable) {
    offer();
    // The file is there but not executable, so the process fails to start and its "exit 0" is not
    // reached. The dock has to handle that apart from a helper that ran and failed.
    writeHelper("", "exit 0", false);
    dock->installUpdate();
    ASSERT_TRUE(waitUntil([this] { return lastState() == QLatin1String("error"); }));
    expectShows(QStringLiteral("error"),
                QStringLiteral("Update failed: couldn't start the Kestrune helper. Retry update"));

    // The same button retries, and now the helper runs.
    writeHelper("", R"(printf '{"event":"update","update":false,"installed":false}\n')");
    button->click();
    // The texts so far are the first "Downloading", the start error and the "Downloading" of the
    // retry, which makes three. The answer of the second run follows as the fourth.
    ASSERT_TRUE(waitUntil([this] { return texts().size() == 3; }));
    ASSERT_TRUE(waitIdle());
    expectShows(QStringLiteral("error"),
                QStringLiteral("No newer version is available any more. Retry update"));
}

// One click on the offer, with the helper's download run answering.
struct DownloadCase {
    const char* name;
    const char* script;   // the helper's --download-update
    QStringList texts;    // every text shown after the click, in order
    const char* state;    // where it ends
    QStringList installs; // installers handed to the elevated start
};

void PrintTo(const DownloadCase& c, std::ostream* out) {
    *out << c.name;
}

class DownloadRun : public DockUpdate, public ::testing::WithParamInterface<DownloadCase> {};

// Each row checks the full list of texts and not only the final one, so a repeated, missing or
// extra progress text fails. Rows that end in "installing" stay there because the launcher's
// script has no exit code.
TEST_P(DownloadRun, EndsAsTheHelperSays) {
    const DownloadCase& c = GetParam();
    offer();
    // Written after offer(), which has just replaced the helper with one that doesn't answer a
    // download.
    writeHelper("", c.script);
    button->click();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(texts(), c.texts);
    // Uses the last expected text, so a row needs at least one.
    expectShows(utf8(c.state), c.texts.back());
    EXPECT_EQ(launcher->started, c.installs);
}

// Builds one shell command that prints a progress event as a line of JSON; the closing semicolon
// lets several be chained. The JSON is printf's format string, so a percent sign left in it would
// be read as a conversion.
QString progress(const char* percent) {
    return QStringLiteral(
               R"(printf '{"event":"progress","phase":"download","percent":%1,"message":"m"}\n';)")
        .arg(QLatin1String(percent));
}

std::string buildScript(std::initializer_list<QString> parts) {
    QString out;
    for (const QString& part : parts) {
        out += part + QLatin1Char(' ');
    }
    return out.toStdString();
}

// Defined before the table, which keeps a pointer into this string. The click itself shows 0%, and
// the two events with 0 repeat it, so 0% is expected three times, followed by 37% and 100%. The
// "verify" event with 90 and the one without a phase add no text.
const std::string progressThenDownloaded = buildScript(
    {progress("0"), progress("0"), progress("37"),
     QStringLiteral(R"(printf '{"event":"progress","phase":"verify","percent":90}\n';)"),
     QStringLiteral(R"(printf '{"event":"progress","message":"no phase"}\n';)"), progress("100"),
     QStringLiteral(
         R"(printf '{"event":"downloaded","latest":"1.0.7","path":"/tmp/kestrune-update-1/Kestrune-Setup.exe"}\n')")});

// Covers what the download run can say. A "downloaded" event settles the outcome, so exit code 1
// after it doesn't matter, and its version replaces the offered one: 1.0.8 in the install text
// after 1.0.7 in the download text. An "Update rejected" sentence is shown as it stands, while
// "helper error: disk full" gets "Update failed:" in front. Ending with code 0 but no result still
// counts as a failure.
const DownloadCase downloadCases[] = {
    {"progress_0_37_100_then_the_installer",
     progressThenDownloaded.c_str(),
     {utf8("Downloading v1.0.7… 0%"), utf8("Downloading v1.0.7… 0%"),
      utf8("Downloading v1.0.7… 0%"), utf8("Downloading v1.0.7… 37%"),
      utf8("Downloading v1.0.7… 100%"), utf8("Installing v1.0.7… (approve the Windows prompt)")},
     "installing",
     {"/tmp/kestrune-update-1/Kestrune-Setup.exe"}},
    {"exit_1_after_downloaded_keeps_installing",
     R"(printf '{"event":"downloaded","latest":"1.0.7","path":"/tmp/k.exe"}\n'; exit 1)",
     {utf8("Downloading v1.0.7… 0%"), utf8("Installing v1.0.7… (approve the Windows prompt)")},
     "installing",
     {"/tmp/k.exe"}},
    {"downloaded_names_the_version_it_fetched",
     R"(printf '{"event":"downloaded","latest":"1.0.8","path":"/tmp/k.exe"}\n')",
     {utf8("Downloading v1.0.7… 0%"), utf8("Installing v1.0.8… (approve the Windows prompt)")},
     "installing",
     {"/tmp/k.exe"}},
    {"an_update_error_is_shown_as_it_is",
     R"(printf '{"event":"error","error":"Update rejected: no valid sha256 published for this update. Nothing was installed."}\n'; exit 1)",
     {utf8("Downloading v1.0.7… 0%"),
      "Update rejected: no valid sha256 published for this update. Nothing was installed. Retry "
      "update"},
     "error",
     {}},
    {"another_error_is_introduced",
     R"(printf '{"event":"error","error":"helper error: disk full"}\n'; exit 1)",
     {utf8("Downloading v1.0.7… 0%"), "Update failed: helper error: disk full Retry update"},
     "error",
     {}},
    {"no_newer_version_any_more",
     R"(printf '{"event":"update","latest":"1.0.6","update":false,"installed":false}\n')",
     {utf8("Downloading v1.0.7… 0%"), "No newer version is available any more. Retry update"},
     "error",
     {}},
    {"exit_2_without_an_event",
     "exit 2",
     {utf8("Downloading v1.0.7… 0%"), "Update failed: the helper stopped (code 2). Retry update"},
     "error",
     {}},
    {"success_without_a_result",
     R"(printf '{"event":"log","message":"x"}\n{"event":"update","update":true}\n')",
     {utf8("Downloading v1.0.7… 0%"), "Update failed: the helper stopped (code 0). Retry update"},
     "error",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Helper, DownloadRun, ::testing::ValuesIn(downloadCases),
                         caseName<DownloadCase>);

// The installer run after a download of 1.0.7, by the elevated start or by
// a KESTRUNE_UPDATE_RUNNER program.
struct InstallCase {
    // Also read by the test body: the row called "runner_cannot_start" is the one whose script is
    // written without the execute bit.
    const char* name;
    const char* runner; // the runner script; null: the elevated start
    // Rows with a runner give a failed start here. If the dock used the elevated start in spite of
    // the runner, the row would end with another message.
    InstallerStart start;
    // Left empty where no elevated installer gets as far as running.
    std::optional<int> exitCode; // of the elevated installer
    const char* manifest;        // null: no manifest file
    const char* state;
    QString text;
    bool watched; // the poll timer was started
};

void PrintTo(const InstallCase& c, std::ostream* out) {
    *out << c.name;
}

class InstallerRun : public DockUpdate, public ::testing::WithParamInterface<InstallCase> {};

// Starts at the installer step, with the download skipped. Whatever the route, exactly two changes
// are expected: "Installing" and the end.
TEST_P(InstallerRun, EndsAsTheInstallerDid) {
    const InstallCase& c = GetParam();
    offer();
    if (c.runner != nullptr) {
        const QString runner = folder.filePath(QStringLiteral("runner.sh"));
        // string_view compares the characters; comparing the two char pointers would not.
        writeScript(runner, c.runner, std::string_view(c.name) != "runner_cannot_start");
        qputenv("KESTRUNE_UPDATE_RUNNER", runner.toUtf8());
    }
    launcher->start = c.start;
    launcher->exitCode = c.exitCode;
    // The first two polls find the installer still running, so the dock has to keep polling and
    // can't take the first answer as the end.
    launcher->runningPolls = 2;
    if (c.manifest != nullptr) {
        writeManifest(c.manifest);
    }
    dock->runInstaller(QStringLiteral("/tmp/kestrune-update-1/Kestrune-Setup.exe"));
    // Checked right after the call, before any event is handled: only an elevated installer that
    // really started needs the poll timer. A runner reports its own end as a process.
    EXPECT_EQ(pollTimer->isActive(), c.watched);
    ASSERT_TRUE(waitUntil([this] { return lastState() != QLatin1String("installing"); }));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(texts().front(), utf8("Installing v1.0.7… (approve the Windows prompt)"));
    EXPECT_EQ(changes.size(), 2U);
    expectShows(utf8(c.state), c.text);
    EXPECT_FALSE(pollTimer->isActive());
    // The handle of a started installer must be given back once, and without a started installer
    // there is nothing to release.
    EXPECT_EQ(launcher->released, c.watched ? 1 : 0);
}

const InstallerStart elevated{Outcome::started, reinterpret_cast<void*>(0x1234), 0};
const QString installed = QStringLiteral("Update installed (v1.0.7). Restart OBS to finish.");
const QString stillOld =
    QStringLiteral("Update failed: the installer finished but v1.0.6 is still installed. Retry "
                   "update");
// The code is printed as a signed number, so a negative exit code keeps its minus sign in the
// message.
QString exitedWith(int code) {
    return QStringLiteral("Update failed: the installer exited with code %1. Nothing changed until "
                          "it succeeds. Retry update")
        .arg(code);
}

// Exit code and installed version must both be right. Code 5 is an error even with 1.0.7 in the
// manifest, and code 0 is an error while the manifest says 1.0.6. A manifest that is missing, or
// whose version is a number, can't be compared, and then code 0 is enough. Case counts: "V1.0.7"
// isn't "1.0.7", and the message adds its own "v" in front, giving "vV1.0.7".
const InstallCase installCases[] = {
    {"new_version_in_the_manifest", nullptr, elevated, 0, R"({"version":"1.0.7"})", "done",
     installed, true},
    {"old_version_still_in_the_manifest", nullptr, elevated, 0, R"({"version":"1.0.6"})", "error",
     stillOld, true},
    {"versions_compare_case_sensitively", nullptr, elevated, 0, R"({"version":"V1.0.7"})", "error",
     QStringLiteral("Update failed: the installer finished but vV1.0.7 is still installed. Retry "
                    "update"),
     true},
    {"no_manifest_nothing_to_compare", nullptr, elevated, 0, nullptr, "done", installed, true},
    {"unreadable_manifest_nothing_to_compare", nullptr, elevated, 0, R"({"version":1.07})", "done",
     installed, true},
    {"installer_exit_code", nullptr, elevated, 5, R"({"version":"1.0.7"})", "error", exitedWith(5),
     true},
    {"negative_installer_exit_code", nullptr, elevated, -1073741510, nullptr, "error",
     exitedWith(-1073741510), true},
    {"prompt_declined",
     nullptr,
     {Outcome::declined, nullptr, 1223},
     std::nullopt,
     nullptr,
     "error",
     QStringLiteral("Update cancelled: the Windows admin prompt was declined. Retry update"),
     false},
    {"shell_failed",
     nullptr,
     {Outcome::failed, nullptr, 2},
     std::nullopt,
     nullptr,
     "error",
     QStringLiteral("Update failed: couldn't start the installer (error 2). Retry update"),
     false},
    {"not_windows",
     nullptr,
     {Outcome::unsupported, nullptr, 0},
     std::nullopt,
     nullptr,
     "error",
     QStringLiteral("Update failed: installing updates from the dock needs Windows. Retry update"),
     false},
    {"runner_writes_the_new_version",
     R"(printf '{"version":"1.0.7"}' > "$KESTRUNE_MANIFEST")",
     {Outcome::failed, nullptr, 5},
     std::nullopt,
     R"({"version":"1.0.6"})",
     "done",
     installed,
     false},
    {"runner_leaves_the_old_version",
     "exit 0",
     {Outcome::failed, nullptr, 5},
     std::nullopt,
     R"({"version":"1.0.6"})",
     "error",
     stillOld,
     false},
    {"runner_exit_code",
     "exit 4",
     {Outcome::failed, nullptr, 5},
     std::nullopt,
     nullptr,
     "error",
     exitedWith(4),
     false},
    {"runner_crash",
     "kill -SEGV $$",
     {Outcome::failed, nullptr, 5},
     std::nullopt,
     nullptr,
     "error",
     exitedWith(-1),
     false},
    {"runner_cannot_start",
     "exit 0",
     {Outcome::failed, nullptr, 5},
     std::nullopt,
     nullptr,
     "error",
     QStringLiteral("Update failed: couldn't start the installer. Retry update"),
     false},
};

INSTANTIATE_TEST_SUITE_P(Installer, InstallerRun, ::testing::ValuesIn(installCases),
                         caseName<InstallCase>);

TEST_F(DockUpdate, TheRunnerGetsTheInstallerPathAsItIs) {
    offer();
    const QString runner = folder.filePath(QStringLiteral("runner.sh"));
    const QString seen = folder.filePath(QStringLiteral("seen"));
    // The shell's printf repeats its format for each argument, so the file holds the argument
    // count and then each argument, all closed by a bar. "1|/tmp/a b/Kestrune-Setup.exe|" shows
    // that the path with a space arrived as one argument.
    writeScript(runner, "printf '%s|' \"$#\" \"$@\" > '" + seen.toUtf8() + "'");
    qputenv("KESTRUNE_UPDATE_RUNNER", runner.toUtf8());
    dock->runInstaller(QStringLiteral("/tmp/a b/Kestrune-Setup.exe"));
    ASSERT_TRUE(waitIdle());
    QFile file(seen);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("1|/tmp/a b/Kestrune-Setup.exe|"));
    // A runner replaces the elevated start completely; the two must not both run.
    EXPECT_TRUE(launcher->started.isEmpty());
}

// The launcher's script has no exit code, so only the time limit can end this install.
TEST_F(DockUpdate, AnInstallerStillRunningAfter15MinutesIsLetGo) {
    offer();
    // A start time other than 0 matters: the limit has to count from the start of the installer.
    // At the first poll below the clock reads 901000, which is past 900000 as an absolute time but
    // exactly 900000 ms after the start.
    now = 1000;
    dock->runInstaller(QStringLiteral("/tmp/Kestrune-Setup.exe"));
    ASSERT_TRUE(pollTimer->isActive());
    changes.clear();

    now = 1000 + 900000;
    // Polled by hand, so the test doesn't depend on when the real timer fires.
    dock->pollInstaller();
    EXPECT_TRUE(changes.empty()) << "exactly 15 minutes is still within the limit";
    EXPECT_TRUE(pollTimer->isActive());

    // At 900001 ms after the start the limit is passed, and the dock gives up.
    now += 1;
    dock->pollInstaller();
    const QString timeout = QStringLiteral(
        "Update failed: the installer didn't finish within 15 minutes. Retry update");
    ASSERT_EQ(changes.size(), 1U);
    expectShows(QStringLiteral("error"), timeout);
    // The handle is given back although the installer hasn't ended; the dock stops watching it and
    // doesn't wait any further.
    EXPECT_EQ(launcher->released, 1);
    EXPECT_FALSE(pollTimer->isActive());

    // A poll that arrives after the end must do nothing: no further question to the launcher, no
    // second release of the same handle and no new message.
    const int polls = launcher->polls;
    now += 60000;
    dock->pollInstaller();
    EXPECT_EQ(changes.size(), 1U);
    EXPECT_EQ(launcher->polls, polls);
    EXPECT_EQ(launcher->released, 1);
}

struct ManifestCase {
    const char* name;
    bool variable;        // KESTRUNE_MANIFEST names the file
    const char* file;     // its bytes; null: no file
    const char* dataFile; // the module's manifest.json; null: none
    // An empty text means that no version could be found.
    const char* expected;
};

void PrintTo(const ManifestCase& c, std::ostream* out) {
    *out << c.name;
}

class InstalledVersion : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(InstalledVersion, ReadsOnlyAVersionText) {
    const ManifestCase& c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Returns the path for use as the module's data file. It uses EXPECT because ASSERT works only
    // in functions that return void.
    const auto write = [&folder](const char* name, const char* bytes) {
        const QString path = folder.filePath(QString::fromUtf8(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    };
    StandInHost host;
    if (c.dataFile != nullptr) {
        // The module's own file is registered under the fixed name "manifest.json", whatever the
        // file on disk is called.
        host.dataFiles[QStringLiteral("manifest.json")] = write("data.json", c.dataFile);
    }
    const QString named = folder.filePath(QStringLiteral("named.json"));
    if (c.file != nullptr) {
        write("named.json", c.file);
    }
    if (c.variable) {
        // Set even when the row writes no file, which is how the missing-file case comes about.
        qputenv("KESTRUNE_MANIFEST", named.toUtf8());
    } else {
        // Set to an empty value on purpose: that has to count as not set and lead to the module's
        // data file.
        qputenv("KESTRUNE_MANIFEST", "");
    }
    EXPECT_EQ(kestrune::installedVersion(host), utf8(c.expected));
    qunsetenv("KESTRUNE_MANIFEST");
}

// The JSON in front is valid and trailing spaces are allowed, so only its size can be the reason
// to refuse it: 19 + 65536 = 65555 bytes. It is a named string because the table below keeps a
// pointer into it.
const std::string oversized = R"({"version":"1.0.7"})" + std::string(64 * 1024, ' ');

// The variable decides alone once it names a file: if that file is missing the answer is empty,
// and the "9" in the module's data isn't used. A version counts only as a text in a top-level
// object, so the number 107, an array around the object and plain "version=1.0.7" all give
// nothing.
const ManifestCase manifestCases[] = {
    {"variable_names_the_file", true, R"({"version":"1.0.7","other":1})", R"({"version":"9"})",
     "1.0.7"},
    {"variable_file_missing_is_no_version", true, nullptr, R"({"version":"9"})", ""},
    {"empty_variable_uses_the_module_data", false, nullptr, R"({"version":"1.0.6"})", "1.0.6"},
    {"no_manifest_anywhere", false, nullptr, nullptr, ""},
    {"version_not_text", true, R"({"version":107})", nullptr, ""},
    {"version_absent", true, R"({"name":"Kestrune"})", nullptr, ""},
    {"top_level_array", true, R"([{"version":"1.0.7"}])", nullptr, ""},
    {"not_json", true, "version=1.0.7", nullptr, ""},
    {"larger_than_any_manifest", true, oversized.c_str(), nullptr, ""},
};

INSTANTIATE_TEST_SUITE_P(Manifest, InstalledVersion, ::testing::ValuesIn(manifestCases),
                         caseName<ManifestCase>);

// OBS closing while a runner still runs: its killed process reports an end
// after the dock's own state is gone, and nothing may touch it then.
TEST_F(DockUpdate, ADockDestroyedWhileTheRunnerRunsIsQuiet) {
    offer();
    const QString runner = folder.filePath(QStringLiteral("runner.sh"));
    // Far longer than the test needs, so the runner is certain to be alive when the dock is
    // destroyed.
    writeScript(runner, "sleep 5");
    qputenv("KESTRUNE_UPDATE_RUNNER", runner.toUtf8());
    dock->runInstaller(QStringLiteral("/tmp/Kestrune-Setup.exe"));
    ASSERT_TRUE(waitUntil([this] { return running() == 1; }));
    changes.clear();
    // Destroying the dock destroys its child QProcess as well, and Qt kills a process that is
    // still running at that point. The end reported from there must not lead to another state
    // change.
    dock.reset();
    // The list belongs to the fixture and outlives the reset, so a signal sent during the
    // destruction would have been recorded here.
    EXPECT_TRUE(changes.empty());
}
} // namespace
