// The dock against helpers that misbehave: at most one run of each kind at a
// time with requests folded into one follow-up, a status flood that OBS's UI
// answers through, and a run past its deadline that frees its kind.
#include "scripted_dock.hpp"
#include "ui_ticks.hpp"

#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <ostream>

namespace {

using kestrune::testing::caseName;
using kestrune::testing::ScriptedDock;
using kestrune::testing::UiTicks;
using namespace std::chrono_literals;

// The dock's runs of `command` still going.
int running(const KestruneDock& dock, const QString& command) {
    const QList<QProcess*> processes = dock.findChildren<QProcess*>();
    return static_cast<int>(std::count_if(processes.begin(), processes.end(), [&](QProcess* p) {
        return p->state() != QProcess::NotRunning && p->arguments().value(0) == command;
    }));
}

struct KindCase {
    const char* name;
    const char* slot;
    const char* command;
    bool linked; // the slot runs only for a linked account
};
void PrintTo(const KindCase& row, std::ostream* out) {
    *out << row.name;
}

class DockHelperKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(DockHelperKinds, OneRunsAndRequestsMeanwhileMakeOneFollowUp) {
    const KindCase& row = GetParam();
    ScriptedDock t;
    t.child<QTimer>("previewTimer")->stop();
    if (row.linked) {
        ASSERT_TRUE(t.link());
    }
    // The dock's own first runs (status, recent list) come and go first.
    ScriptedDock::spinFor(2700);
    const QString command = QString::fromUtf8(row.command);
    const auto before = t.runsOf(command).size();
    t.reply(command, QString(), 1);

    int most = 0;
    UiTicks ticks;
    ticks.onTick = [&] { most = std::max(most, running(*t.dock, command)); };
    for (int request = 0; request < 5; ++request) {
        ASSERT_TRUE(QMetaObject::invokeMethod(t.dock.get(), row.slot));
    }
    EXPECT_EQ(running(*t.dock, command), 1);
    ASSERT_TRUE(ScriptedDock::spinUntil(
        [&] { return t.runsOf(command).size() == before + 2 && running(*t.dock, command) == 0; }));
    ScriptedDock::spinFor(500);
    EXPECT_EQ(t.runsOf(command).size(), before + 2);
    EXPECT_EQ(most, 1);
}

const KindCase kindCases[] = {
    {"Status", "refreshStatus", "--status", false},
    {"RecentList", "refreshRecent", "--recent", false},
    {"Preview", "refreshPreview", "--preview", false},
    {"ChatSettings", "loadChat", "--chat-get", true},
    {"UpdateCheck", "checkUpdate", "--check-update", false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DockHelperKinds, ::testing::ValuesIn(kindCases),
                         caseName<KindCase>);

// A helper printing "status" lines as fast as it can: every linked one asks
// for the chat settings, yet one "--chat-get" runs at a time, and OBS's UI
// goes on answering.
TEST(DockHelperFlood, StatusEventsStartNoHelperEach) {
    ScriptedDock t;
    ASSERT_TRUE(t.link());
    ScriptedDock::spinFor(2700);
    const QString chatGet = QStringLiteral("--chat-get");
    const auto before = t.runsOf(chatGet).size();
    t.reply(chatGet, QString(), 1);
    QString flood;
    const QString line = QStringLiteral(R"({"event":"status","linked":true,"login":"kes"})");
    for (int copy = 0; copy < 100000; ++copy) {
        flood += line + QLatin1Char('\n');
    }
    t.reply(QStringLiteral("--status"), flood);

    int most = 0;
    UiTicks ticks;
    ticks.onTick = [&] { most = std::max(most, running(*t.dock, chatGet)); };
    t.dock->refreshStatus();
    ASSERT_TRUE(ScriptedDock::spinUntil(
        [&] {
            return running(*t.dock, QStringLiteral("--status")) == 0 &&
                   running(*t.dock, chatGet) == 0;
        },
        30000));
    EXPECT_LT(ticks.longestGapMs(), 750);
    EXPECT_EQ(most, 1);
    // One at a time, each a second long, while the flood lasted.
    EXPECT_LE(t.runsOf(chatGet).size() - before, 5);
}

// A run that never ends is ended at its deadline and reported like a crash;
// its kind is free again for the next request.
TEST(DockHelperDeadline, ARunPastItsDeadlineFreesItsKind) {
    ScriptedDock t;
    t.child<QTimer>("previewTimer")->stop();
    ScriptedDock::spinFor(2700);
    t.dock->capHelperDeadlines(1s);
    const QString recent = QStringLiteral("--recent");
    const auto before = t.runsOf(recent).size();
    t.reply(recent, QString(), 60);
    t.dock->refreshRecent();
    ASSERT_TRUE(
        ScriptedDock::spinUntil([&] { return t.statusText().contains("stopped unexpectedly"); }));
    EXPECT_TRUE(t.statusIsError());
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return running(*t.dock, recent) == 0; }));
    t.reply(recent, QString());
    t.dock->refreshRecent();
    EXPECT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf(recent).size() == before + 2; }));
}

} // namespace
