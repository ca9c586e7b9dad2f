// The chat command section against a shell script standing in for the
// helper: the state texts and controls each "chat" event gives, what a save
// sends, and the trigger poll with its one-run-at-a-time rule.
#include "chat_section.hpp"
#include "printing.hpp"
#include "scripted_dock.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSpinBox>
#include <QTimer>
#include <QTimerEvent>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

using kestrune::testing::caseName;
using kestrune::testing::ChatSection;
using kestrune::testing::ScriptedDock;
using kestrune::testing::waitUntil;

// link() takes any other text in the label as proof that the chat state has arrived, so this must
// match the text the dock starts with. With a differing text that wait would end at once, before
// the load has answered.
const QString initialLabel = QStringLiteral("Off. Connect your Twitch-linked account to use it.");
// Enabled and granted together are what allow polls. The event leaves out the stream count,
// cooldown and cap, so tests that use it should not rely on those controls changing.
const char* const activeChat =
    R"({"event":"chat","command":"!onyx","enabled":true,"granted":true})";

class DockChat : public ::testing::Test {
  protected:
    // Shows `event` the way the service's answer reaches the dock: as the
    // answer to a save.
    void answerChat(const char* event) {
        // The reply has to be scripted before the save, because the save itself starts the helper
        // run that prints it.
        t.reply(QStringLiteral("--chat-set"), QString::fromUtf8(event));
        // The slot is called by name through the meta-object, so a renamed slot compiles and shows
        // up here as a false return. A failed ASSERT leaves only this helper function; the calling
        // test goes on.
        ASSERT_TRUE(QMetaObject::invokeMethod(t.dock.get(), "saveChat"));
        ASSERT_TRUE(waitUntil([this] {
            return chat.label->text() != QString::fromUtf8("Saving…");
        })) << "no chat event arrived";
    }

    // The account status says linked, and the chat state its load gives
    // (`chatEvent`) has been shown.
    void link(const char* chatEvent) {
        // Scripted before linking, since the linked status is what sets off the load.
        t.reply(QStringLiteral("--chat-get"), QString::fromUtf8(chatEvent));
        ASSERT_TRUE(t.link());
        // The event passed in must give a label other than the initial one, or this wait runs out.
        ASSERT_TRUE(waitUntil([this] { return chat.label->text() != initialLabel; }))
            << "no chat state after the status";
    }

    // Helper runs under way whose first argument is `command`, seen at once:
    // a run starts within the slot that asks for it.
    int running(const char* command) const {
        // A process that is still starting counts as running too. The check for empty arguments
        // keeps first() from being called on an empty list.
        int runs = 0;
        for (QProcess* process : t.dock->findChildren<QProcess*>()) {
            runs += process->state() != QProcess::NotRunning && !process->arguments().isEmpty() &&
                            process->arguments().first() == QLatin1String(command)
                        ? 1
                        : 0;
        }
        return runs;
    }
    int runningPolls() const { return running("--poll-triggers"); }

    // Asks for a poll; true when it started a helper run.
    bool pollStarted() {
        // Comparing the counts before and after tells a new run from one already under way: a
        // request made during a running poll leaves 1 and 1, which gives false.
        const int before = runningPolls();
        EXPECT_TRUE(QMetaObject::invokeMethod(t.dock.get(), "pollTriggers"));
        return runningPolls() > before;
    }

    // True at once when no poll was started, so it can also follow a request that was refused.
    bool pollsEnded() {
        return waitUntil([this] { return runningPolls() == 0; });
    }

    // Counts the runs the helper script has received, finished ones included, while runningPolls()
    // looks at live processes. A run whose helper could not start is missing from this count.
    int pollCount() const {
        return static_cast<int>(t.runsOf(QStringLiteral("--poll-triggers")).size());
    }

    // Must stay above `chat`: members are initialised in the order of declaration, and `chat` is
    // built from the dock that `t` owns.
    ScriptedDock t;
    ChatSection chat{*t.dock};
};

TEST_F(DockChat, StartsWithItsInitialState) {
    ASSERT_TRUE(chat.complete());
    EXPECT_FALSE(chat.enabledBox->isChecked());
    EXPECT_EQ(chat.commandEdit->text(), "!onyx");
    EXPECT_EQ(chat.commandEdit->toolTip(),
              "Don't use !clip: Twitch, Nightbot and StreamElements already use it.");
    EXPECT_EQ(chat.cooldownSpin->text(), "30 s");
    EXPECT_EQ(chat.cooldownSpin->minimum(), 10);
    EXPECT_EQ(chat.cooldownSpin->maximum(), 3600);
    EXPECT_EQ(chat.capSpin->value(), 10);
    EXPECT_EQ(chat.capSpin->minimum(), 0);
    EXPECT_EQ(chat.capSpin->maximum(), 100);
    EXPECT_EQ(chat.label->text(), "Off. Connect your Twitch-linked account to use it.");
    // The timer rests until an account is linked, and the direct request below is refused as well
    // because no event has allowed polling yet.
    EXPECT_FALSE(chat.pollTimer->isActive());
    EXPECT_FALSE(pollStarted()) << "polled before any chat event";
}

// One event and everything the section must show after it. The spin boxes are compared as text, so
// suffixes and special texts such as "No cap" are covered too.
struct ChatCase {
    const char* name;
    const char* event;
    const char* label;
    bool active; // polls may run
    bool enabled;
    const char* command;
    const char* cooldownText;
    const char* capText;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ChatCase& row, std::ostream* out) {
    *out << row.name;
}

class DockChatState : public DockChat, public ::testing::WithParamInterface<ChatCase> {};

// The account is left unlinked on purpose. That separates the two conditions for polling: the
// event decides whether a direct request is granted, while the timer also needs the account.
TEST_P(DockChatState, ShowsTheEvent) {
    const ChatCase& row = GetParam();
    answerChat(row.event);
    EXPECT_EQ(chat.label->text(), QString::fromUtf8(row.label));
    EXPECT_EQ(chat.enabledBox->isChecked(), row.enabled);
    EXPECT_EQ(chat.commandEdit->text(), QString::fromUtf8(row.command));
    EXPECT_EQ(chat.cooldownSpin->text(), QString::fromUtf8(row.cooldownText));
    EXPECT_EQ(chat.capSpin->text(), QString::fromUtf8(row.capText));
    // Not linked: the timer waits for an account whatever the event says.
    EXPECT_FALSE(chat.pollTimer->isActive());
    EXPECT_EQ(pollStarted(), row.active);
    // Lets the run of an active row finish before the fixture goes; other rows pass straight
    // through.
    EXPECT_TRUE(pollsEnded());
}

// Numbers out of range are clamped: a cooldown of 99999 becomes 3600 and 5 becomes 10, and a cap
// of 500 becomes 100. Missing or mistyped fields fall back to off, 30 s and 10. Text from the
// service is escaped before it enters the rich-text label, and only a web address becomes a link.
// The script address needs the "js" raw-string delimiter because its own text contains a
// parenthesis followed by a quote, which would end a plain raw string.
const ChatCase chatCases[] = {
    {"OnWithMarkupInTheCommand",
     R"({"event":"chat","command":"!a<b&c","enabled":true,"granted":true,"stream_count":2,"cooldown_s":99999,"per_stream_cap":500})",
     "On: mods can type <b>!a&lt;b&amp;c</b> (2 used this stream).", true, true, "!a<b&c", "3600 s",
     "100"},
    {"ConsentNeeded",
     R"({"event":"chat","command":"!onyx","enabled":true,"granted":false,"consent_url":"https://svc.test/consent?a=1&b=\"x\""})",
     "One more step: <a href=\"https://svc.test/consent?a=1&amp;b=%22x%22\">allow Kestrune to "
     "read your Twitch chat</a>. It switches on by itself afterwards.",
     false, true, "!onyx", "30 s", "10"},
    {"ConsentLinkThatIsNoWebPage",
     R"js({"event":"chat","command":"!onyx","enabled":true,"granted":false,"consent_url":"javascript:alert(1)"})js",
     "One more step: allow Kestrune to read your Twitch chat. It switches on by itself afterwards.",
     false, true, "!onyx", "30 s", "10"},
    {"ErrorWithCommandAndClampedValues",
     R"({"event":"chat","ok":false,"error":"Service <busy> & down","command":"!x&y","enabled":true,"granted":true,"cooldown_s":5,"per_stream_cap":0})",
     "Service &lt;busy&gt; &amp; down", true, true, "!x&y", "10 s", "No cap"},
    {"ErrorWithoutCommandKeepsTheControls",
     R"({"event":"chat","ok":false,"offline":true,"error":"You're offline <now>"})",
     "You're offline &lt;now&gt;", false, false, "!onyx", "30 s", "10"},
    {"Off", R"({"event":"chat","command":"!onyx","enabled":false,"granted":true})", "Off.", false,
     false, "!onyx", "30 s", "10"},
    {"WrongTypesGiveDefaults",
     R"({"event":"chat","command":"!y","enabled":"yes","granted":1,"cooldown_s":"60","per_stream_cap":null})",
     "Off.", false, false, "!y", "30 s", "10"},
};

INSTANTIATE_TEST_SUITE_P(Events, DockChatState, ::testing::ValuesIn(chatCases), caseName<ChatCase>);

// The argument is compared as one string, so key order and spacing matter: keys are alphabetical
// without blanks, the command is trimmed from "  !onyx " to "!onyx", and a cap of 0 is sent as 0,
// not left out.
TEST_F(DockChat, SaveSendsTheControlsAsCompactJson) {
    chat.enabledBox->setChecked(true);
    chat.commandEdit->setText(QStringLiteral("  !onyx "));
    chat.cooldownSpin->setValue(45);
    chat.capSpin->setValue(0);
    ASSERT_TRUE(QMetaObject::invokeMethod(t.dock.get(), "saveChat"));
    // Checked before any waiting, as the slot sets this text itself and does not leave it to the
    // run.
    EXPECT_EQ(chat.label->text(), QString::fromUtf8("Saving…"));
    ASSERT_TRUE(waitUntil([this] { return t.runsOf(QStringLiteral("--chat-set")).size() == 1; }));
    EXPECT_EQ(
        t.runsOf(QStringLiteral("--chat-set")).first(),
        R"(--chat-set {"command":"!onyx","cooldown_s":45,"enabled":true,"per_stream_cap":0})");
    // No answer came: the label waits for the next chat event.
    ScriptedDock::spinFor(300);
    EXPECT_EQ(chat.label->text(), QString::fromUtf8("Saving…"));
}

// The only test here that lets the real poll timer fire; the others ask for polls directly to save
// the wait.
TEST_F(DockChat, ALinkedAccountLoadsTheStateAndPollsEveryFiveSeconds) {
    link(R"({"event":"chat","command":"!mods","enabled":true,"granted":true,"stream_count":3})");
    EXPECT_EQ(chat.commandEdit->text(), "!mods");
    EXPECT_EQ(chat.label->text(), "On: mods can type <b>!mods</b> (3 used this stream).");
    EXPECT_TRUE(chat.pollTimer->isActive());
    EXPECT_EQ(chat.pollTimer->interval(), 5000);
    // 12 s leaves room for two intervals of 5 s and the start of the helper.
    ASSERT_TRUE(waitUntil([this] { return pollCount() == 1; }, 12000)) << "the timer did not poll";

    // A chat event without consent stops it; one with consent starts it again.
    answerChat(
        R"({"event":"chat","enabled":true,"granted":false,"consent_url":"https://svc.test/c"})");
    EXPECT_FALSE(chat.pollTimer->isActive());
    // The same timer must come back without linking again, since the account has stayed linked
    // throughout.
    answerChat(activeChat);
    EXPECT_TRUE(chat.pollTimer->isActive());
}

// After the consent link shows, the state is read again, so allowing it
// switches the command on without a restart: on the 5 s tick, and when OBS's
// window comes back to the front (from the browser).
struct ConsentCase {
    const char* name;
    // True sends the application-active signal, false a timer tick; both must lead to the same
    // read.
    bool byFocus;
};
void PrintTo(const ConsentCase& row, std::ostream* out) {
    *out << row.name;
}

class DockChatConsent : public DockChat, public ::testing::WithParamInterface<ConsentCase> {
  protected:
    void SetUp() override {
        // Set before linking, so that the consent watch, which starts during link(), measures its
        // time by `now` from the beginning.
        t.dock->usePressClock([this] { return now; });
        link(
            R"({"event":"chat","command":"!onyx","enabled":true,"granted":false,"consent_url":"https://svc.test/c"})");
        consentTimer = t.dock->findChild<QTimer*>(QStringLiteral("consentTimer"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // timer without checking it again.
        ASSERT_NE(consentTimer, nullptr);
        // The dock's own first status run (and its chat read) is over.
        ASSERT_TRUE(waitUntil([&] { return t.runsOf(QStringLiteral("--status")).size() == 2; }));
        // Both kinds of run are summed because a status run can be followed by a chat read. The
        // pause after it lets a late read show up, so that the counts taken in the test start from
        // a settled state.
        ASSERT_TRUE(waitUntil([&] { return running("--status") + running("--chat-get") == 0; }));
        ScriptedDock::spinFor(200);
    }
    // Delivers a timer event with the timer's own id, which makes QTimer emit timeout at once. The
    // test gets its tick without waiting five real seconds.
    void tick() const {
        QTimerEvent event(consentTimer->timerId());
        QCoreApplication::sendEvent(consentTimer, &event);
    }
    qsizetype reads() const { return t.runsOf(QStringLiteral("--chat-get")).size(); }

    // Milliseconds, moved only by the tests.
    std::int64_t now = 0;
    QTimer* consentTimer = nullptr;
};

TEST_P(DockChatConsent, TheStateIsReadAgainUntilTheCommandIsOn) {
    EXPECT_TRUE(consentTimer->isActive());
    EXPECT_EQ(consentTimer->interval(), 5000);
    EXPECT_FALSE(chat.pollTimer->isActive());
    // Not allowed yet: it keeps asking.
    const qsizetype before = reads();
    // The scripted answer is still the one without consent, so this read must leave the watch
    // running.
    tick();
    ASSERT_TRUE(waitUntil([&] { return reads() == before + 1; }));
    // The first read has to be over before the next cue, so that the cue meets no read in
    // progress.
    ASSERT_TRUE(waitUntil([&] { return running("--chat-get") == 0; }));
    EXPECT_TRUE(consentTimer->isActive());

    t.reply(QStringLiteral("--chat-get"), QString::fromUtf8(activeChat));
    // One minute is well inside the five minutes after which the watch gives up, so the next cue
    // still counts.
    now += 60 * 1000;
    if (GetParam().byFocus) {
        // Emitted by hand, so the test depends on no window manager or real change of focus.
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
    } else {
        tick();
    }
    ASSERT_TRUE(waitUntil([&] { return chat.label->text().startsWith(QStringLiteral("On: ")); }))
        << chat.label->text().toStdString();
    EXPECT_TRUE(chat.pollTimer->isActive());
    EXPECT_FALSE(consentTimer->isActive());
    // Once on, a return to OBS asks nothing more.
    const qsizetype on = reads();
    // The watch has ended, so the signal that caused a read above must now cause none; the pause
    // gives a wrong one time to appear.
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    ScriptedDock::spinFor(300);
    EXPECT_EQ(reads(), on);
}

INSTANTIATE_TEST_SUITE_P(Cues, DockChatConsent,
                         ::testing::Values(ConsentCase{"the five second tick", false},
                                           ConsentCase{"OBS back in front", true}),
                         caseName<ConsentCase>);

TEST_F(DockChat, TheConsentWatchEndsAfterFiveMinutes) {
    std::int64_t now = 0;
    t.dock->usePressClock([&now] { return now; });
    // No consent_url here: the missing grant alone starts the watch.
    link(R"({"event":"chat","command":"!onyx","enabled":true,"granted":false})");
    auto* consentTimer = t.dock->findChild<QTimer*>(QStringLiteral("consentTimer"));
    ASSERT_TRUE(consentTimer->isActive());
    const qsizetype before = t.runsOf(QStringLiteral("--chat-get")).size();
    // 300001 ms, one past the limit. The tick below must then stop the timer without a last read,
    // which the unchanged count shows.
    now += 5 * 60 * 1000 + 1;
    QTimerEvent event(consentTimer->timerId());
    QCoreApplication::sendEvent(consentTimer, &event);
    ScriptedDock::spinFor(300);
    EXPECT_FALSE(consentTimer->isActive());
    EXPECT_EQ(t.runsOf(QStringLiteral("--chat-get")).size(), before);
}

TEST_F(DockChat, LoadingWaitsForALinkedAccount) {
    t.reply(QStringLiteral("--chat-get"), R"({"event":"chat","command":"!z","enabled":false})");
    ASSERT_TRUE(QMetaObject::invokeMethod(t.dock.get(), "loadChat"));
    // No waiting is needed, because a run would have started within the slot.
    EXPECT_EQ(running("--chat-get"), 0);
}

struct TriggerCase {
    const char* name;
    const char* event;
    const char* status; // null: the status line stays as it was
};

void PrintTo(const TriggerCase& row, std::ostream* out) {
    *out << row.name;
}

class DockChatTriggers : public DockChat, public ::testing::WithParamInterface<TriggerCase> {};

// Follows a chat trigger all the way: the poll's answer, the clip request to OBS and the status
// line that names who asked.
TEST_P(DockChatTriggers, OnePollMakesAtMostOneClip) {
    const TriggerCase& row = GetParam();
    // The buffer has to be on, or a trigger would have nothing to save and replaySaves would stay
    // 0.
    t.host.replayActive = true;
    link(activeChat);
    t.reply(QStringLiteral("--poll-triggers"), QString::fromUtf8(row.event));
    // Set after linking and just before the poll, so that any text the poll writes stands out and
    // a null row can check for this exact line.
    t.dock->setStatus(QStringLiteral("before the poll"), false);
    ASSERT_TRUE(pollStarted());
    ASSERT_TRUE(pollsEnded());
    EXPECT_EQ(pollCount(), 1);
    EXPECT_EQ(chat.statusLine->text(), row.status == nullptr ? QStringLiteral("before the poll")
                                                             : QString::fromUtf8(row.status));
    // The clip is the "Clip that" button's: OBS is asked to save its replay.
    EXPECT_EQ(t.host.replaySaves, row.status == nullptr ? 0 : 1);
}

// Three triggers in one answer still give one save, and the last name is shown. An empty list, a
// failed poll, an object in place of the list and another event type each leave both the status
// and the save count alone.
const TriggerCase triggerCases[] = {
    {"ThreeTriggersNameTheThird",
     R"({"event":"triggers","ok":true,"triggers":[{"by":"first"},{"by":"second"},{"by":"third"}]})",
     "Clipped from chat by @third."},
    {"EmptyList", R"({"event":"triggers","ok":true,"triggers":[]})", nullptr},
    {"FailedPoll", R"({"event":"triggers","ok":false,"error":"You're offline"})", nullptr},
    {"TriggersOfWrongType", R"({"event":"triggers","triggers":{"by":"x"}})", nullptr},
    {"OtherEventsAreIgnored", R"({"event":"chat","triggers":[{"by":"x"}]})", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Answers, DockChatTriggers, ::testing::ValuesIn(triggerCases),
                         caseName<TriggerCase>);

// Requests during a run are merged, not queued: three requests give two runs, the one under way
// and a single follow-up.
TEST_F(DockChat, TicksWhileAPollRunsMakeOneFollowUp) {
    answerChat(activeChat);
    ASSERT_TRUE(pollStarted());
    // However many ticks come meanwhile: no second poll at once, one after.
    EXPECT_FALSE(pollStarted());
    EXPECT_FALSE(pollStarted());
    // Waiting for the count comes first. pollsEnded() alone could return in a gap between the
    // first run and its follow-up.
    ASSERT_TRUE(waitUntil([this] { return pollCount() == 2; }));
    ASSERT_TRUE(pollsEnded());
    // Time for a third run to show itself, in case both refused requests had been kept.
    ScriptedDock::spinFor(300);
    EXPECT_EQ(pollCount(), 2);
    // Its end frees the next tick.
    EXPECT_TRUE(pollStarted());
    ASSERT_TRUE(pollsEnded());
    EXPECT_EQ(pollCount(), 3);
}

// A helper that cannot start gives no answer and no normal exit. If the dock cleared its
// poll-running state only on those, polling would stop for good after one such failure.
TEST_F(DockChat, PollingGoesOnAfterAHelperThatNeverRan) {
    answerChat(activeChat);
    const struct {
        const char* name;
        std::function<void()> breakHelper;
        std::function<void()> mendHelper;
    } failures[] = {
        {"missing", [this] { t.removeHelper(); }, [this] { t.restoreHelper(); }},
        {"not startable", [this] { t.makeHelperNotExecutable(); }, [this] { t.restoreHelper(); }},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        // The broken run never reaches the script, so only the run after mending adds to this
        // number.
        const int before = pollCount();
        failure.breakHelper();
        (void)QMetaObject::invokeMethod(t.dock.get(), "pollTriggers");
        ASSERT_TRUE(pollsEnded());
        failure.mendHelper();
        // The failed run released the poll, so a later tick runs again.
        EXPECT_TRUE(QMetaObject::invokeMethod(t.dock.get(), "pollTriggers"));
        EXPECT_TRUE(waitUntil([&] { return pollCount() == before + 1; }, 5000));
        ASSERT_TRUE(pollsEnded());
        // Checked again after the run has ended, so that a leftover follow-up from the failed
        // request would be noticed.
        EXPECT_EQ(pollCount(), before + 1);
    }
}

} // namespace
