// The dock at its default floating width and at its narrowest, in each state
// that changes a text: every visible control inside it, none narrower than
// its text, nothing to scroll sideways to.
#include "dock/dock_geometry.hpp"
#include "dock_fit_check.hpp"
#include "scripted_dock.hpp"
#include "url_recorder.hpp"

#include <QAbstractButton>
#include <QJsonArray>
#include <QJsonObject>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>

namespace {

using kestrune::testing::DockShape;
using kestrune::testing::ScriptedDock;
using kestrune::testing::UrlRecorder;
using kestrune::testing::WidgetBox;

// Puts a scripted dock into one named state at a time and measures it at two widths. Each FitCase
// scripts the helper's answers if it needs them, triggers the dock and reports whether a text or
// button shows that the state was reached. The parameterised test shows the dock before calling
// reach, then resizes it, turns its JSON geometry report into a DockShape and adds one failure for
// each problem fitProblems returns. The last test gives fitProblems a hand-made shape, so the
// checker is tested without a dock.
DockShape shapeOf(const QWidget& dock) {
    const QJsonObject report = kestrune::dockGeometry(dock);
    DockShape shape;
    shape.width = report.value(QStringLiteral("width")).toInt();
    const QJsonObject viewport = report.value(QStringLiteral("viewport")).toObject();
    shape.viewportX = viewport.value(QStringLiteral("x")).toInt();
    shape.viewportWidth = viewport.value(QStringLiteral("width")).toInt();
    shape.horizontalRange = report.value(QStringLiteral("horizontal_range")).toInt();
    for (const QJsonValue& value : report.value(QStringLiteral("widgets")).toArray()) {
        const QJsonObject widget = value.toObject();
        shape.widgets.push_back(WidgetBox{
            widget.value(QStringLiteral("name")).toString().toStdString(),
            widget.value(QStringLiteral("class")).toString().toStdString(),
            widget.value(QStringLiteral("text")).toString().toStdString(),
            widget.value(QStringLiteral("x")).toInt(),
            widget.value(QStringLiteral("y")).toInt(),
            widget.value(QStringLiteral("width")).toInt(),
            widget.value(QStringLiteral("height")).toInt(),
            widget.value(QStringLiteral("needs")).toInt(),
            widget.value(QStringLiteral("scrolled")).toBool(),
        });
    }
    return shape;
}

// Skips toggles that are already checked, since a click on one of those would close its section
// again.
void openEverySection(ScriptedDock& t) {
    for (QToolButton* toggle : t.dock->findChildren<QToolButton*>()) {
        if (toggle->isCheckable() && !toggle->isChecked()) {
            toggle->click();
        }
    }
}

struct FitCase {
    const char* name;
    // Brings the dock into the state; false when it did not get there.
    std::function<bool(ScriptedDock&)> reach;
};
// gtest finds this overload through the argument's namespace and prints the case by name when a
// test fails.
void PrintTo(const FitCase& c, std::ostream* out) {
    *out << c.name;
}

const FitCase fitCases[] = {
    {"unlinked",
     [](ScriptedDock& t) {
         // The answer is scripted before refreshStatus asks for it; the text arrives later,
         // through the event loop, hence the wait.
         t.reply(QStringLiteral("--status"),
                 QStringLiteral(R"({"event":"status","linked":false})"));
         t.dock->refreshStatus();
         return ScriptedDock::spinUntil(
             [&] { return t.statusText().startsWith(QStringLiteral("Not connected")); });
     }},
    {"linking with a code",
     [](ScriptedDock& t) {
         // The 5 makes the scripted run last that many seconds, so linking is still under way
         // while both widths are measured.
         t.reply(
             QStringLiteral("--link"),
             QStringLiteral(
                 R"({"event":"code","code":"WXYZ-1234","url":"https://kestrune.invalid/link?code=WXYZ-1234"})"),
             5);
         t.button("connectBtn")->click();
         return ScriptedDock::spinUntil(
             [&] { return t.statusText().startsWith(QStringLiteral("Finish in your browser")); });
     }},
    {"linked, every section open",
     [](ScriptedDock& t) {
         // The fragment starts with a comma because it is added to the fields of a larger JSON
         // object.
         if (!t.link(QStringLiteral(R"(,"offline":true)"))) {
             return false;
         }
         openEverySection(t);
         return true;
     }},
    {"hotkey capture",
     [](ScriptedDock& t) {
         openEverySection(t);
         t.dock->startHotkeyCapture();
         // The text is read before the keyboard is released, so the result does not depend on what
         // the release does to the button.
         const bool capturing =
             t.button("setHotkeyBtn")->text() == QString::fromUtf8("Press keys… (Esc cancels)");
         t.button("setHotkeyBtn")->releaseKeyboard();
         return capturing;
     }},
    {"update offered",
     [](ScriptedDock& t) {
         t.reply(
             QStringLiteral("--check-update"),
             QStringLiteral(
                 R"({"event":"update","latest":"10.20.30-rc.4","update":true,"url":"https://kestrune.invalid/download/Kestrune-10.20.30-rc.4-setup.exe"})"));
         t.dock->checkUpdate();
         // isVisible needs every ancestor to be shown too, so this case relies on the test calling
         // show before reach.
         return ScriptedDock::spinUntil([&] { return t.button("updateBtn")->isVisible(); });
     }},
    {"update failed",
     [](ScriptedDock& t) {
         qputenv("KESTRUNE_UPDATE_RUNNER", "/bin/true");
         t.reply(
             QStringLiteral("--download-update"),
             QStringLiteral(
                 R"({"event":"error","error":"Update download failed (url). Check your connection and try again later."})"),
             0, 1);
         t.dock->installUpdate();
         // The result is kept in a variable so that the environment variable is unset on success
         // and on timeout alike; otherwise it would leak into later tests in this process.
         const bool failed = ScriptedDock::spinUntil([&] {
             return t.button("updateBtn")
                 ->text()
                 .startsWith(QStringLiteral("Update download failed"));
         });
         qunsetenv("KESTRUNE_UPDATE_RUNNER");
         return failed;
     }},
    {"outcomes of clips",
     [](ScriptedDock& t) {
         if (!t.link()) {
             return false;
         }
         // The host must have an active replay and a file to name before clipThat and
         // onReplaySaved run, as those two calls stand for the request and for OBS's answer to it.
         t.host.replayActive = true;
         t.host.lastReplayFile = QStringLiteral("/r/replay.mkv");
         t.reply(
             QStringLiteral("--process"),
             QStringLiteral(
                 R"({"event":"done","raw":"/r/a.mp4","formatted":["/v/2027-01-01_00-00-00_Kestrune.mp4"],"note":"no speech, so no captions"})"));
         t.dock->clipThat();
         t.dock->onReplaySaved();
         return ScriptedDock::spinUntil(
             [&] { return t.statusText().startsWith(QStringLiteral("Your Short is ready")); });
     }},
};

class DockFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(DockFit, EveryControlFitsTheDefaultAndTheNarrowestWidth) {
    // Declared before the dock, so it is destroyed after it and is in place for the dock's whole
    // life.
    const UrlRecorder browser(QStringLiteral("https"));
    ScriptedDock t;
    t.dock->resize(289, 900);
    t.dock->show();
    ASSERT_TRUE(GetParam().reach(t));
    for (const int width : {289, 260}) {
        SCOPED_TRACE(width);
        t.dock->resize(width, 900);
        // Qt lays widgets out again through posted events, so the loop has to run before the
        // geometry is read.
        ScriptedDock::spinFor(50);
        const DockShape shape = shapeOf(*t.dock);
        // Qt does not shrink a widget below its minimum size, so a control that forces the dock
        // wider than 260 shows up here.
        EXPECT_EQ(shape.width, width);
        // An empty or nearly empty report would have no control to complain about and would pass
        // the loop below.
        EXPECT_GT(shape.widgets.size(), 5U);
        for (const std::string& problem : kestrune::testing::fitProblems(shape)) {
            ADD_FAILURE() << problem;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(States, DockFit, ::testing::ValuesIn(fitCases),
                         kestrune::testing::caseName<FitCase>);

TEST(DockFitCheck, FindsWhatIsCutOrScrollsSideways) {
    // The viewport starts at 4 and is 240 wide, so scrolled widgets must lie in 4..244. "cut" ends
    // at 200 + 60 = 260 and fails though it has the 60 it needs; "squeezed" lies inside but has 40
    // of 110. "top" ends at 256 and raises nothing, because it is not scrolled and the dock is 260
    // wide.
    DockShape shape{260, 0, 0, 4, 240, 0, {}};
    shape.widgets = {{"inside", "QPushButton", "Fine", 4, 0, 100, 20, 100, true},
                     {"cut", "QPushButton", "Set hotkey", 200, 0, 60, 20, 60, true},
                     {"squeezed", "QPushButton", "Connect account", 10, 0, 40, 20, 110, true},
                     {"top", "QLabel", "Status", 4, 0, 252, 20, 0, false}};
    EXPECT_EQ(kestrune::testing::fitProblems(shape),
              (std::vector<std::string>{
                  "QPushButton \"cut\" (Set hotkey) spans 200..260, outside 4..244 (needs 60)",
                  "QPushButton \"squeezed\" (Connect account) is 40 px wide, its text needs 110"}));
    // The two widget problems remain, so front() also pins that the sideways scroll is listed
    // first.
    shape.horizontalRange = 31;
    EXPECT_EQ(kestrune::testing::fitProblems(shape).front(),
              "the content scrolls sideways by 31 px");
}

} // namespace
