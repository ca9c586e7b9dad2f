// What the dock shows while a clip is made and after: the stage the helper's
// "progress" events tell (the time in the making counted by the dock's
// clock), the last outcomes kept under the status line, a finished Short that
// opens when clicked, and the status line's room that keeps the controls below
// it still. Against the stand-in OBS layer and a scripted helper.
#include "scripted_dock.hpp"
#include "url_recorder.hpp"

#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QScrollArea>
#include <QTextDocumentFragment>
#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

using kestrune::testing::caseName;
using kestrune::testing::ScriptedDock;
using kestrune::testing::UrlRecorder;

// Drives one dock through its clock, its replay events and the scripted helper's replies. The
// clock value is declared before the dock and so is destroyed after it, which matters because the
// dock's clock callback reads it through this fixture.
class DockOutcomes : public ::testing::Test {
  protected:
    // The clock goes in before linking, so every press is timed by it. Two status runs and one
    // short spin are then let past, because a late reply could overwrite the status line a case is
    // waiting for.
    void SetUp() override {
        t.dock->usePressClock([this] { return now; });
        t.host.replayActive = true;
        ASSERT_TRUE(t.link());
        ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--status").size() == 2; }));
        ScriptedDock::spinFor(200);
    }

    // A press and OBS's saved replay; a press within 3 s of the last is the
    // same moment, so the clock moves on first.
    void clip() {
        now += 10000;
        t.dock->clipThat();
        t.host.lastReplayFile = QStringLiteral("/r/replay.mkv");
        t.dock->onReplaySaved();
    }

    // Looks at every process the dock owns, and one that is still starting counts as busy. With no
    // process at all it is idle.
    bool idle() const {
        for (const QProcess* process : t.dock->findChildren<QProcess*>()) {
            if (process->state() != QProcess::NotRunning) {
                return false;
            }
        }
        return true;
    }

    // The outcome lines under the status line, newest first.
    std::vector<QLabel*> outcomes() const {
        std::vector<QLabel*> lines;
        // Read in layout order, since the order on screen is what the cases check.
        const QLayout* column = t.dock->findChild<QWidget*>(QStringLiteral("outcomes"))->layout();
        for (int index = 0; index < column->count(); ++index) {
            lines.push_back(qobject_cast<QLabel*>(column->itemAt(index)->widget()));
        }
        return lines;
    }
    // An outcome's words as shown (the markup and the break hints gone).
    static QString words(const QLabel* label) {
        QString plain = QTextDocumentFragment::fromHtml(label->text()).toPlainText();
        // U+200B is the zero-width space that lets long file names wrap; left in, it would make
        // equal-looking words compare unequal.
        return plain.remove(QChar(0x200B));
    }

    // Milliseconds, and it moves only when a case adds to it, so elapsed times come out exact.
    std::int64_t now = 1000000;
    ScriptedDock t;
};

// The status line while a run's last event is a stage.
struct StageCase {
    const char* name;
    // Helper output, one JSON event per line, played in order.
    const char* events;
    const char* status;
};
// Lets a failure name the case instead of dumping its bytes. GoogleTest finds it by argument
// lookup, so it has to stay in the namespace of the struct.
void PrintTo(const StageCase& c, std::ostream* out) {
    *out << c.name;
}

// The fixture already derives from the test base, so only the parameter interface is added here.
class DockStage : public DockOutcomes, public ::testing::WithParamInterface<StageCase> {};

TEST_P(DockStage, TheStatusLineShowsTheStageUntilTheClipEnds) {
    // No case's events include a done, error or pending, so nothing here replaces the stage with
    // an outcome.
    t.reply(QStringLiteral("--process"), QString::fromUtf8(GetParam().events), 3);
    clip();
    ASSERT_TRUE(ScriptedDock::spinUntil(
        [&] { return t.statusText() == QString::fromUtf8(GetParam().status); }, 5000))
        << t.statusText().toStdString();
    EXPECT_FALSE(t.statusIsError());
}

// The last event decides the line: 0 and then 42 shows 42%, and 1e9 is held to 100%. The making
// stage reads exactly 0:00 because the clock stands still.
INSTANTIATE_TEST_SUITE_P(
    Stages, DockStage,
    ::testing::Values(StageCase{"saved, before the upload",
                                R"({"event":"log","message":"Kestrune: saved /r/a.mp4"})",
                                "Uploading your clip…"},
                      StageCase{"uploading with its percent",
                                R"({"event":"log","message":"Kestrune: saved /r/a.mp4"}
{"event":"progress","stage":"uploading","percent":0}
{"event":"progress","stage":"uploading","percent":42})",
                                "Uploading your clip… 42%"},

                      StageCase{"a percent out of range is held to 100",
                                R"({"event":"progress","stage":"uploading","percent":1e9})",
                                "Uploading your clip… 100%"},
                      StageCase{"the service making the Short",
                                R"({"event":"progress","stage":"processing"})",
                                "Making your Short (about 1–3 min)… 0:00"},
                      StageCase{"downloading", R"({"event":"progress","stage":"downloading"})",
                                "Downloading your Short…"},
                      StageCase{"an unknown stage changes nothing",
                                R"({"event":"progress","stage":"rendering","percent":5})",
                                "Clip saved. Making your Short (about 1–3 min)…"}),
    caseName<StageCase>);

// The log is searched for the making text with a space after its ellipsis. That matches the line
// carrying a time, but not the "Clip saved" status, which ends at the ellipsis.
TEST_F(DockOutcomes, TheTimeInTheMakingCountsOnEachSecondAndEachStageGoesToTheLogOnce) {
    t.reply(QStringLiteral("--process"),
            QStringLiteral(R"({"event":"progress","stage":"uploading","percent":0}
{"event":"progress","stage":"uploading","percent":50}
{"event":"progress","stage":"uploading","percent":100}
{"event":"progress","stage":"processing"})"),
            4);
    clip();
    // The making stage has to begin on the old clock; moving the clock earlier would shift the
    // start too, and the count would stay at 0:00.
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.statusText().endsWith("0:00"); }, 3000));
    // 75000 ms is 1 min 15 s. The text changes only when the dock next redraws it, hence the wait
    // that follows.
    now += 75000;
    ASSERT_TRUE(ScriptedDock::spinUntil(
        [&] {
            return t.statusText() == QString::fromUtf8("Making your Short (about 1–3 min)… 1:15");
        },
        3000))
        << t.statusText().toStdString();
    // Each stage's first line, not one for each percent or second.
    EXPECT_EQ(t.host.logLines.filter(QString::fromUtf8("min)… ")).size(), 1)
        << t.host.logLines.join('\n').toStdString();
    // Three percents arrived (0, 50 and 100), yet one line is logged.
    EXPECT_EQ(t.host.logLines.filter(QStringLiteral("Uploading your clip")).size(), 1)
        << t.host.logLines.join('\n').toStdString();
}

TEST_F(DockOutcomes, OutcomesStayUnderTheStatusLineNewestFirstThreeAtMost) {
    const char* const runs[] = {
        R"({"event":"done","formatted":["/v/formatted/first.mp4"]})",
        R"({"event":"error","error":"Upload refused <b>now</b>.","relink":false})",
        R"({"event":"pending"})",
        R"({"event":"done","formatted":["/v/formatted/2027-01-01_00-00-00_Kestrune.mp4"]})",
    };
    // Four runs against room for three, so the labels expected after each are 1, 2, 3 and 3.
    for (const char* events : runs) {
        const auto before = t.runsOf(QStringLiteral("--process")).size();
        t.reply(QStringLiteral("--process"), QString::fromUtf8(events));
        clip();
        ASSERT_TRUE(ScriptedDock::spinUntil([&] {
            return t.runsOf(QStringLiteral("--process")).size() == before + 1 &&
                   t.dock->findChildren<QLabel*>(QStringLiteral("outcome")).size() ==
                       std::min<qsizetype>(static_cast<qsizetype>(before) + 1, 3);
        }));
        // On the fourth run the label count is 3 both before and after, so it can't show that the
        // outcome arrived; waiting for every process to end covers that.
        ASSERT_TRUE(ScriptedDock::spinUntil([&] { return idle(); }));
    }
    // A status that follows (the next press) leaves them as they are.
    now += 10000;
    t.dock->clipThat();
    const std::vector<QLabel*> lines = outcomes();
    ASSERT_EQ(lines.size(), 3U);
    // The fourth run's outcome is on top and the second's is last; first.mp4 has dropped off.
    EXPECT_EQ(words(lines[0]), "Your Short is ready: 2027-01-01_00-00-00_Kestrune.mp4");
    EXPECT_EQ(words(lines[1]), "Offline: clip kept and will upload automatically.");
    // The service's words are text, never markup.
    EXPECT_EQ(words(lines[2]), "Clip kept locally: Upload refused <b>now</b>.");
    // Colours are looked for in the raw markup, because words() strips it.
    EXPECT_TRUE(lines[0]->text().contains(QStringLiteral("#7ee787")));
    EXPECT_TRUE(lines[2]->text().contains(QStringLiteral("#ff6b81")));
    // The words above show the tag survives as text; this shows it was escaped in the markup.
    EXPECT_FALSE(lines[2]->text().contains(QStringLiteral("<b>")));

    // A click on the finished Short opens it.
    const UrlRecorder desktop;
    // The link carries only "open", so the full path checked below has to come from the dock, not
    // from the label, which shows just the file name.
    emit lines[0]->linkActivated(QStringLiteral("open"));
    ASSERT_EQ(desktop.opened.size(), 1);
    EXPECT_EQ(desktop.opened.first().toLocalFile(),
              QStringLiteral("/v/formatted/2027-01-01_00-00-00_Kestrune.mp4"));
}

TEST_F(DockOutcomes, AChatClipStaysReadableAfterTheStatusMovesOn) {
    t.reply(QStringLiteral("--chat-get"),
            QStringLiteral(R"({"event":"chat","enabled":true,"granted":true,"command":"!onyx"})"));
    t.reply(QStringLiteral("--poll-triggers"),
            QStringLiteral(R"({"event":"triggers","triggers":[{"by":"modkat"}]})"));
    t.dock->loadChat();
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--chat-get").size() >= 1; }));
    // A run is counted once it starts, so this leaves time for its reply to be read before
    // polling.
    ScriptedDock::spinFor(300);
    t.dock->pollTriggers();
    // No saved replay is reported here; the trigger alone brings the outcome.
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return !outcomes().empty(); }));
    EXPECT_EQ(words(outcomes().front()), "Clipped from chat by @modkat.");
    t.dock->setStatus(QStringLiteral("Something else"), false);
    ScriptedDock::spinFor(600);
    EXPECT_EQ(words(outcomes().front()), "Clipped from chat by @modkat.");
}

TEST_F(DockOutcomes, AStatusOfAnyLengthUpToThreeLinesMovesNothingBelowIt) {
    // A narrow dock makes the longer texts wrap.
    t.dock->resize(289, 700);
    t.dock->show();
    const auto* scroll = t.dock->findChild<QScrollArea*>();
    ScriptedDock::spinFor(50);
    // The baseline is taken after the first layout, since positions before it mean nothing.
    const int top = scroll->y();
    for (const char* text :
         {"Ready.", "Saving the last 60 s… Only 12 s were buffered.",
          "OBS didn't save the replay within 15 s. Check disk space and Settings → Output → "
          "Recording path."}) {
        t.dock->setStatus(QString::fromUtf8(text), false);
        // Qt lays out again from the event loop, so a position read at once could still be the old
        // one.
        ScriptedDock::spinFor(50);
        EXPECT_EQ(scroll->y(), top) << text;
    }
}

} // namespace
