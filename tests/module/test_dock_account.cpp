// The account row: what each "status" event shows, and linking through the
// page the "--link" run names, against a scripted helper.
#include "scripted_dock.hpp"

#include <QDesktopServices>
#include <QUrl>
#include <gtest/gtest.h>
#include <ostream>

namespace {

using kestrune::testing::caseName;
using kestrune::testing::ScriptedDock;

// Shared by the cases that end without a linked account. Whole strings are compared, so it must
// match the dock's sentence exactly.
constexpr const char* notConnectedStatus =
    "Not connected. Click Connect account (one click in your browser).";

// Catches what the dock hands to the desktop to open, for every scheme.
class OpenedUrls : public QObject {
    Q_OBJECT

  public:
    // Handlers are registered for the whole process, and Qt calls the slot by its name, "open".
    // Renaming the slot without changing this string would leave `urls` empty.
    OpenedUrls() {
        for (const char* scheme : schemes) {
            QDesktopServices::setUrlHandler(QString::fromUtf8(scheme), this, "open");
        }
    }
    // Hands the schemes back, so that the next test's object registers afresh.
    ~OpenedUrls() override {
        for (const char* scheme : schemes) {
            QDesktopServices::unsetUrlHandler(QString::fromUtf8(scheme));
        }
    }
    QStringList urls;

  public slots:
    // Keeps one entry per opening, in order and with repeats, so a page opened twice shows up as
    // two entries.
    void open(const QUrl& url) { urls << url.toString(); }

  private:
    // Includes schemes the dock must refuse. If it did open one, the address would land in `urls`
    // and fail the test instead of starting a program on the desktop.
    static constexpr const char* schemes[] = {"http", "https",      "file",
                                              "ftp",  "javascript", "mailto"};
};

// `event` is the line the "--status" run prints; the fields after it are what the dock must then
// show. `clipEnabled` is expected with the Replay Buffer already on.
struct StatusCase {
    const char* name;
    const char* event;
    const char* account;
    bool connectShown;
    const char* status;
    bool clipEnabled;
};
// GoogleTest finds this by argument lookup and prints the case's name; otherwise it would dump the
// struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class DockAccountStatus : public ::testing::TestWithParam<StatusCase> {
  protected:
    ScriptedDock t;
};

TEST_P(DockAccountStatus, ShowsTheAccount) {
    const StatusCase& c = GetParam();
    // With the buffer off, a linked account makes the dock switch it on and report that, so the
    // "Ready" sentence of the linked cases would not be the first result.
    t.host.replayActive = true;
    t.reply(QStringLiteral("--status"), QString::fromUtf8(c.event));
    t.dock->refreshStatus();
    // The run ends asynchronously, so the test waits for the status line; the other widgets are
    // then read without waiting.
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.statusText() == c.status; }))
        << t.statusText().toStdString();
    EXPECT_EQ(t.label("accountLabel")->text(), QString::fromUtf8(c.account));
    // `isHidden` reads the button's own flag. `isVisible` would be false for every child as long
    // as the dock itself is not on screen.
    EXPECT_EQ(!t.button("connectBtn")->isHidden(), c.connectShown);
    EXPECT_EQ(t.button("clipBtn")->isEnabled(), c.clipEnabled);
}

// The rows also fix how strictly fields are read. "Revoked" with a capital is not the "revoked"
// error, so the plain "Not connected" shows; the string "yes" does not count as true for `linked`;
// and an array holding "revoked" is not that error either. A missing login leaves a bare "@".
INSTANTIATE_TEST_SUITE_P(
    Events, DockAccountStatus,
    ::testing::Values(
        StatusCase{"linked", R"({"event":"status","linked":true,"login":"kes"})",
                   "Connected as @kes", false, "Ready. Press Clip that or your Kestrune hotkey.",
                   true},
        StatusCase{"linked without a login", R"({"event":"status","linked":true})",
                   "Connected as @", false, "Ready. Press Clip that or your Kestrune hotkey.",
                   true},
        StatusCase{"linked and offline",
                   R"({"event":"status","linked":true,"login":"kes","offline":true})",
                   "Connected as @kes (offline)", false,
                   "Ready. Press Clip that or your Kestrune hotkey.", true},
        StatusCase{"revoked", R"({"event":"status","linked":false,"error":"revoked"})",
                   "This device was revoked. Connect again.", true, notConnectedStatus, false},
        StatusCase{"not linked", R"({"event":"status","linked":false,"error":"Revoked"})",
                   "Not connected", true, notConnectedStatus, false},
        StatusCase{"fields of the wrong type",
                   R"({"event":"status","linked":"yes","login":5,"error":["revoked"]})",
                   "Not connected", true, notConnectedStatus, false}),
    caseName<StatusCase>);

class DockAccount : public ::testing::Test {
  protected:
    // Gives each entry as "text=data", for example "Facecam=facecam", so that one comparison
    // covers labels, keys and order.
    QStringList items(const char* box) const {
        QStringList texts;
        QComboBox* combo = t.box(box);
        for (int i = 0; i < combo->count(); ++i) {
            texts << combo->itemText(i) + QLatin1Char('=') + combo->itemData(i).toString();
        }
        return texts;
    }

    ScriptedDock t;
    // Declared after `t`, so the handlers are removed before the dock is destroyed.
    OpenedUrls opened;
};

TEST_F(DockAccount, TheAccountsListsRefillTheChoices) {
    t.host.replayActive = true;
    // `link` splices this text in after the login and before the closing brace, hence the leading
    // comma. The three lists cover a refill with two keys, a refill with one, and an empty list.
    ASSERT_TRUE(t.link(QStringLiteral(R"(,"layouts":["facecam","studio"],"layout":"studio",)"
                                      R"("styles":["neon"],"style":"neon","fonts":[])")));
    // Labels from the built-in table; a key it lacks shows as itself.
    EXPECT_EQ(items("layout"), (QStringList{"Facecam=facecam", "studio=studio"}));
    EXPECT_EQ(t.box("layout")->currentData().toString(), "studio");
    // Captions off stays on offer.
    EXPECT_EQ(t.box("style")->currentData().toString(), "neon");
    // Only the first entry is compared; the box may hold more than the one style the account
    // lists.
    EXPECT_EQ(items("style").first(), "Neon=neon");
    // An empty list leaves the box as it was.
    EXPECT_EQ(t.box("font")->count(), 4);
}

TEST_F(DockAccount, OfflineWithoutListsLeavesTheChoices) {
    // Taken before linking, so the comparison at the end is against the choices the dock was built
    // with.
    const QStringList before = items("layout") + items("style") + items("font");
    ASSERT_TRUE(t.link(QStringLiteral(R"(,"offline":true)")));
    EXPECT_EQ(t.label("accountLabel")->text(), "Connected as @kes (offline)");
    EXPECT_EQ(items("layout") + items("style") + items("font"), before);
}

TEST_F(DockAccount, OnlyStatusEventsOfAStatusRunCount) {
    t.reply(QStringLiteral("--status"), QStringLiteral(R"({"event":"linked","linked":true}
{"event":"code","url":"https://kestrune.test/device"})"));
    t.dock->refreshStatus();
    // Nothing is expected to change, so there is no condition to wait for. The fixed time lets the
    // run finish and its two lines arrive.
    ScriptedDock::spinFor(500);
    EXPECT_EQ(t.label("accountLabel")->text(), "Not connected");
    // The text from before the run: neither line was taken for an account state.
    EXPECT_EQ(t.statusText(), QString::fromUtf8("Starting…"));
    EXPECT_TRUE(opened.urls.isEmpty());
}

TEST_F(DockAccount, LinkedWithTheReplayBufferOffSwitchesItOn) {
    t.host.replayActive = false;
    ASSERT_TRUE(t.link());
    EXPECT_GE(t.host.replayStarts, 1);
    // Read from the log: the dock's own first status run may show "Ready"
    // right after the report.
    EXPECT_TRUE(ScriptedDock::spinUntil(
        [&] { return t.host.logLines.contains("status: Replay Buffer on. Ready to clip."); },
        3000));
}

TEST_F(DockAccount, TwoClicksStartOneConnection) {
    // The run prints only an empty line and then sleeps for 3 s, which keeps the connection open
    // while the clicks and checks below take place.
    t.reply(QStringLiteral("--link"), QString(), 3);
    t.button("connectBtn")->click();
    // The first click has disabled the button, and Qt ignores `click` on a disabled button.
    t.button("connectBtn")->click();
    // A clip asked for while connecting must not replace the connection's status text, which the
    // next line checks.
    t.dock->clipThat();
    EXPECT_EQ(t.statusText(), QString::fromUtf8("Opening your browser…"));
    EXPECT_FALSE(t.button("connectBtn")->isEnabled());
    EXPECT_FALSE(t.button("clipBtn")->isEnabled());
    // One second is enough for a second run to show up in the calls file, yet shorter than the 3 s
    // sleep, so the connection is still open.
    ScriptedDock::spinFor(1000);
    // The helper is told not to open a browser because the dock opens the page itself; otherwise
    // the user would get it twice.
    EXPECT_EQ(t.runsOf("--link"), QStringList{"--link --no-browser"});
}

TEST_F(DockAccount, AConnectionOpensEachPageAndEndsWithAFreshStatus) {
    t.reply(QStringLiteral("--link"),
            QStringLiteral(
                R"({"event":"code","code":"AB-12","url":"https://kestrune.test/device?code=AB-12"}
{"event":"code","code":"CD-34","url":"https://kestrune.test/device?code=CD-34"}
{"event":"linked","login":"kes"})"));
    // Set before the click, because the end of the connection starts a "--status" run, and that
    // run must find the linked answer.
    t.reply(QStringLiteral("--status"),
            QStringLiteral(R"({"event":"status","linked":true,"login":"kes"})"));
    t.button("connectBtn")->click();
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--status").size() >= 1; }));
    ASSERT_TRUE(ScriptedDock::spinUntil(
        [&] { return t.label("accountLabel")->text() == "Connected as @kes"; }));
    // Each "code" event opens its own page, in the order of the helper's lines; a second code does
    // not replace or suppress the first.
    EXPECT_EQ(opened.urls, (QStringList{"https://kestrune.test/device?code=AB-12",
                                        "https://kestrune.test/device?code=CD-34"}));
    const QStringList expected{QString::fromUtf8("status: Opening your browser…"),
                               QString::fromUtf8("status: Finish in your browser (code AB-12). "
                                                 "Waiting…"),
                               QString::fromUtf8("status: Finish in your browser (code CD-34). "
                                                 "Waiting…"),
                               QStringLiteral("status: Connected!")};
    // Compares the first four lines and their order. What follows comes from status runs, whose
    // number and timing vary, so it is left out.
    EXPECT_EQ(t.host.logLines.mid(0, 4), expected);
    // Enabled and hidden are separate flags: the connection has released the button, while the
    // linked account keeps it out of sight.
    EXPECT_TRUE(t.button("connectBtn")->isEnabled());
    EXPECT_TRUE(t.button("connectBtn")->isHidden());
}

TEST_F(DockAccount, AFailedConnectionShowsTheHelpersSentence) {
    // The run prints its error and exits with code 1. The helper's own sentence must be reported,
    // not a general one about the exit code.
    t.reply(QStringLiteral("--link"),
            QStringLiteral(R"({"event":"error","error":"The code expired. Try again."})"), 0, 1);
    t.button("connectBtn")->click();
    // Looked up in the log, since the status run that follows may already have replaced the
    // sentence on the label.
    ASSERT_TRUE(ScriptedDock::spinUntil(
        [&] { return t.host.logLines.contains("status (error): The code expired. Try again."); }));
    // Then the status run that follows the end.
    EXPECT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--status").size() >= 1; }));
    EXPECT_TRUE(t.button("connectBtn")->isEnabled());
}

// Only a web page is opened: an address from the service never starts
// another handler on this computer.
struct UrlCase {
    const char* name;
    const char* url;
    bool opened;
};
void PrintTo(const UrlCase& c, std::ostream* out) {
    *out << c.name;
}

// `DockAccount` already derives from `Test`. `WithParamInterface` adds only the parameter, where
// `TestWithParam` would bring in a second `Test` base.
class DockAccountUrl : public DockAccount, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(DockAccountUrl, OpensOnlyWebPages) {
    const UrlCase& c = GetParam();
    // `%1` takes the address of the case; the code stays "AB" so that the status line below is the
    // same for every row.
    t.reply(QStringLiteral("--link"),
            QStringLiteral(R"({"event":"code","code":"AB","url":"%1"})").arg(c.url));
    t.button("connectBtn")->click();
    // This line is logged for refused addresses too. It marks the moment the "code" event has been
    // handled, so a count of 0 means refused and not merely late.
    ASSERT_TRUE(ScriptedDock::spinUntil([&] {
        return t.host.logLines.contains(QString::fromUtf8("status: Finish in your browser (code "
                                                          "AB). Waiting…"));
    }));
    EXPECT_EQ(opened.urls.size(), c.opened ? 1 : 0) << opened.urls.join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DockAccountUrl,
    ::testing::Values(UrlCase{"https", "https://kestrune.test/device?code=AB", true},
                      UrlCase{"http on loopback", "http://127.0.0.1:8080/device", true},
                      UrlCase{"a local file", "file:///etc/passwd", false},
                      UrlCase{"a script", "javascript:alert(1)", false},
                      UrlCase{"another scheme", "ftp://kestrune.test/x", false},
                      UrlCase{"no host", "https:///device", false}, UrlCase{"empty", "", false}),
    caseName<UrlCase>);

// A connection whose helper never starts must not block the next one.
struct NotRunCase {
    const char* name;
    bool missing; // else present but not executable
};
void PrintTo(const NotRunCase& c, std::ostream* out) {
    *out << c.name;
}

class DockAccountNotRun : public DockAccount, public ::testing::WithParamInterface<NotRunCase> {};

TEST_P(DockAccountNotRun, ReleasesTheConnection) {
    const NotRunCase& c = GetParam();
    if (c.missing) {
        // KESTRUNE_HELPER still names the path, so the dock tries to start a file that is gone.
        t.removeHelper();
    } else {
        t.makeHelperNotExecutable();
    }
    t.button("connectBtn")->click();
    // The click disables the button at once. The failed start is handled later, from the event
    // loop, which is why the next line spins until the button is free again.
    EXPECT_FALSE(t.button("connectBtn")->isEnabled());
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.button("connectBtn")->isEnabled(); }));
    EXPECT_TRUE(t.statusIsError());
    // A second try starts again.
    t.button("connectBtn")->click();
    // Two lines mean that both clicks began a connection. The text is logged within the click, so
    // no waiting is needed.
    EXPECT_EQ(t.host.logLines.count(QString::fromUtf8("status: Opening your browser…")), 2);
}

INSTANTIATE_TEST_SUITE_P(Helpers, DockAccountNotRun,
                         ::testing::Values(NotRunCase{"helper missing", true},
                                           NotRunCase{"helper not executable", false}),
                         caseName<NotRunCase>);

} // namespace

#include "test_dock_account.moc"
