// Parked clips finish without another press: the dock runs "--retry" once
// linked, soon after a clip was parked, when the service is back after being
// offline, and every few minutes; a clip that finishes is told like a new one.
#include "scripted_dock.hpp"

#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace {

using kestrune::testing::caseName;
using kestrune::testing::ScriptedDock;

int retries(const ScriptedDock& t) {
    return static_cast<int>(t.runsOf(QStringLiteral("--retry")).size());
}

// A status run that says the service is (un)reachable, once the dock shows it.
void status(ScriptedDock& t, bool offline) {
    t.reply(QStringLiteral("--status"),
            QStringLiteral(R"({"event":"status","linked":true,"login":"kes","offline":%1})")
                .arg(offline ? QStringLiteral("true") : QStringLiteral("false")));
    t.dock->refreshStatus();
    ASSERT_TRUE(ScriptedDock::spinUntil([&] {
        return t.label("accountLabel")->text().endsWith(QStringLiteral("(offline)")) == offline;
    }));
}

const QString doneResult = QStringLiteral(
    R"({"event":"retried","results":[{"event":"done","raw":"/r/a_raw.mp4",)"
    R"("formatted":["/f/2026-12-31_10-00-00_Kestrune.mp4"]},{"event":"pending","raw":"/r/b"}],)"
    R"("waiting":1})");

TEST(DockRetry, AClipThatFinishesIsToldLikeANewOneAndTheListRefreshes) {
    ScriptedDock t;
    t.reply(QStringLiteral("--retry"), doneResult);
    t.dock->setRetryIntervals(60 * 60 * 1000, 60 * 60 * 1000);
    ASSERT_TRUE(t.link());
    const int recentBefore = static_cast<int>(t.runsOf(QStringLiteral("--recent")).size());
    ASSERT_TRUE(ScriptedDock::spinUntil([&] {
        return t.statusText() ==
               QStringLiteral("Your Short is ready: 2026-12-31_10-00-00_Kestrune.mp4");
    })) << t.statusText().toStdString();
    EXPECT_FALSE(t.statusIsError());
    EXPECT_TRUE(ScriptedDock::spinUntil([&] {
        return static_cast<int>(t.runsOf(QStringLiteral("--recent")).size()) > recentBefore;
    }));
    // One clip still waits: it is tried again soon, not only in minutes.
    EXPECT_TRUE(t.dock->findChild<QTimer*>(QStringLiteral("retrySoonTimer"))->isActive());
}

// What makes the dock try the parked clips, after the try it makes once linked.
struct CueCase {
    const char* name;
    std::function<void(ScriptedDock&)> cue;
    int retriesAfter; // more "--retry" runs within the wait (at least, for a timer)
};

void PrintTo(const CueCase& c, std::ostream* out) {
    *out << c.name;
}

class DockRetryCue : public ::testing::TestWithParam<CueCase> {};

TEST_P(DockRetryCue, StartsOneRetryRun) {
    const CueCase& c = GetParam();
    ScriptedDock t;
    t.host.replayActive = true;
    t.dock->setRetryIntervals(300, 60 * 60 * 1000);
    ASSERT_TRUE(t.link());
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return retries(t) == 1; })) << "once linked";
    // The dock's own first status run (1.5 s after it was built) must not count as a cue.
    ScriptedDock::spinFor(1800);
    const int before = retries(t);
    c.cue(t);
    ScriptedDock::spinFor(1500);
    if (c.retriesAfter == 0) {
        EXPECT_EQ(retries(t) - before, 0);
    } else {
        EXPECT_GE(retries(t) - before, c.retriesAfter);
    }
}

const CueCase CUE_CASES[] = {
    {"a clip parked",
     [](ScriptedDock& t) {
         t.reply(QStringLiteral("--process"), QStringLiteral(R"({"event":"pending"})"));
         t.dock->clipThat();
         t.host.lastReplayFile = QStringLiteral("/r/replay.mkv");
         t.dock->onReplaySaved();
     },
     1},
    {"the service back after being offline",
     [](ScriptedDock& t) {
         status(t, true);
         status(t, false);
     },
     1},
    {"statuses while the service stays offline",
     [](ScriptedDock& t) {
         status(t, true);
         t.dock->refreshStatus();
     },
     0},
    {"another status while online", [](ScriptedDock& t) { status(t, false); }, 0},
    {"the steady timer", [](ScriptedDock& t) { t.dock->setRetryIntervals(300, 500); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Cues, DockRetryCue, ::testing::ValuesIn(CUE_CASES), caseName<CueCase>);

TEST(DockRetry, NoRunWhileNotLinked) {
    ScriptedDock t;
    t.dock->setRetryIntervals(100, 200);
    t.dock->retryParked();
    ScriptedDock::spinFor(2500);
    EXPECT_EQ(retries(t), 0);
}

} // namespace
