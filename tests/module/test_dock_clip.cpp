// The clip flow of the dock: a press, the Replay Buffer and the profile, the
// saved replay turned into a "--process" run, and what the status line says,
// against the stand-in OBS layer and a scripted helper.
#include "scripted_dock.hpp"

#include <QMap>
#include <QVariant>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

using kestrune::testing::caseName;
using kestrune::testing::ScriptedDock;

// The idle text. Tests use it both as the expected result and as a sign that nothing has replaced
// it.
const QString readyText = QStringLiteral("Ready. Press Clip that or your Kestrune hotkey.");
// Decoded from UTF-8 because of the arrows. The same text is searched for in the log with its
// "status (error): " prefix, so it has to match the dock's wording exactly.
const QString timeoutText = QString::fromUtf8(
    "OBS didn't save the replay within 15 s. Check disk space and Settings → Output → "
    "Recording path.");
const QString clipSavedText = QString::fromUtf8("Clip saved. Making your Short (about 1–3 min)…");

// Tests play the part of OBS: they set fields of `t.host`, then call the dock's event methods by
// hand. Changing a host field tells the dock nothing until such a call or updateClipButton().
class DockClip : public ::testing::Test {
  protected:
    // Linked, with the Replay Buffer in the given state afterwards. Waits for
    // the dock's own first status run too (1.5 s after it was built), so no
    // status event arrives in the middle of a case.
    void linkWithReplayBuffer(bool active) {
        // Linking is done with the buffer on in every case and the wanted state is set last, so
        // what the dock does on linking is the same for all tests.
        t.host.replayActive = true;
        ASSERT_TRUE(t.link());
        // One run belongs to t.link() and one to the dock's own start. Tests that count status
        // runs later build on this 2.
        ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.runsOf("--status").size() == 2; }));
        ScriptedDock::spinFor(200);
        t.host.replayActive = active;
    }

    // A press while the Replay Buffer runs, then OBS's saved event with `file`.
    void clipAndSave(const QString& file = QStringLiteral("/r/replay.mkv")) {
        // The order matters: the press opens the request, and the file name must be in place
        // before the saved event, which is when the dock asks for it.
        t.dock->clipThat();
        t.host.lastReplayFile = file;
        t.dock->onReplaySaved();
    }

    // Waits for exactly this count, so a count that jumps past it fails as well.
    bool processRuns(int count) {
        return ScriptedDock::spinUntil([&] { return t.runsOf("--process").size() == count; });
    }

    ScriptedDock t;
};

// A press in each state of the account and the Replay Buffer.
struct PressCase {
    // `saves`, `starts` and `linkRuns` are what one press causes, and at most one of them is 1 in
    // each row: a press saves, starts the buffer or links, never two of these.
    const char* name;
    bool linked;
    bool replayActive;
    bool obsStartsIt; // OBS 29 starts a freshly enabled Replay Buffer only after Settings → OK
    const char* status;
    int saves;
    int starts;
    int linkRuns;
    const char* report; // the status 1.5 s later; null: no report
    bool reportIsError;
};
void PrintTo(const PressCase& c, std::ostream* out) {
    *out << c.name;
}

class DockClipPress : public DockClip, public ::testing::WithParamInterface<PressCase> {};

TEST_P(DockClipPress, DoesWhatTheStateAllows) {
    const PressCase& c = GetParam();
    // The link run prints no events, so no account arrives to replace the "Opening your browser…"
    // text.
    t.reply(QStringLiteral("--link"), QString(), 5);
    if (c.linked) {
        linkWithReplayBuffer(c.replayActive);
    }
    // Set after linking, so it governs only the start that the press asks for.
    t.host.startsReplay = c.obsStartsIt;
    // Linking may have asked for a start already; only the difference belongs to the press.
    const int startsBefore = t.host.replayStarts;
    t.dock->clipThat();
    EXPECT_EQ(t.statusText(), QString::fromUtf8(c.status));
    EXPECT_FALSE(t.statusIsError());
    EXPECT_EQ(t.host.replaySaves, c.saves);
    EXPECT_EQ(t.host.replayStarts - startsBefore, c.starts);
    EXPECT_TRUE(ScriptedDock::spinUntil(
        [&] { return t.runsOf(QStringLiteral("--link")).size() == c.linkRuns; }, 3000));
    if (c.report != nullptr) {
        // The report comes 1.5 s after the press, and 1.7 s leaves a small margin. It tells a
        // buffer that really came on from one that OBS has yet to apply, which is shown as an
        // error.
        ScriptedDock::spinFor(1700);
        EXPECT_EQ(t.statusText(), QString::fromUtf8(c.report));
        EXPECT_EQ(t.statusIsError(), c.reportIsError);
    }
}

// The first row has the buffer on and still expects no save, so the missing account is what
// decides.
INSTANTIATE_TEST_SUITE_P(
    States, DockClipPress,
    ::testing::Values(
        PressCase{"not linked connects instead", false, true, true, "Opening your browser…", 0, 0,
                  1, nullptr, false},
        PressCase{"Replay Buffer off is started", true, false, true,
                  "Starting the Replay Buffer… press Clip that again in a few seconds.", 0, 1, 0,
                  "Replay Buffer on. Ready to clip.", false},
        PressCase{"Replay Buffer that OBS must apply first", true, false, false,
                  "Starting the Replay Buffer… press Clip that again in a few seconds.", 0, 1, 0,
                  "Replay Buffer is set up. Restart OBS once to turn it on.", true},
        PressCase{"Replay Buffer on saves it", true, true, true, "Saving the last 60 s…", 1, 0, 0,
                  nullptr, false}),
    caseName<PressCase>);

// Switching the Replay Buffer on in the profile, section by section.
struct ProfileCase {
    // `before` and `after` are whole profiles with keys written as "section/key". Comparing the
    // complete maps also catches a write to a key that should have been left alone.
    const char* name;
    bool hasProfile;
    QMap<QString, QVariant> before;
    QMap<QString, QVariant> after;
    int profileSaves;
};
void PrintTo(const ProfileCase& c, std::ostream* out) {
    *out << c.name;
}

class DockClipProfile : public DockClip, public ::testing::WithParamInterface<ProfileCase> {};

// The buffer is off, so the press takes the path that sets up the profile before it starts the
// buffer.
TEST_P(DockClipProfile, EnablesOnlyWhatIsMissing) {
    const ProfileCase& c = GetParam();
    linkWithReplayBuffer(false);
    // The profile is swapped in after linking, so that the expected changes come from the press
    // alone.
    t.host.profileAvailable = c.hasProfile;
    t.host.profile = c.before;
    const int startsBefore = t.host.replayStarts;
    t.dock->clipThat();
    EXPECT_EQ(t.host.profile, c.after);
    EXPECT_EQ(t.host.profileSaves, c.profileSaves);
    // The log line appears once for each saved profile, not once for each section: with both
    // sections changed it is still 1.
    EXPECT_EQ(t.host.logLines.count(QStringLiteral("enabled Replay Buffer (120 s) in the profile")),
              c.profileSaves);
    // Started whatever the profile held.
    EXPECT_EQ(t.host.replayStarts - startsBefore, 1);
}

// Off and short at once: both the switch and the 20 s must change, giving true and 120.
const QMap<QString, QVariant> bothOff{{"SimpleOutput/RecRB", false},
                                      {"SimpleOutput/RecRBTime", 20},
                                      {"AdvOut/RecRB", false},
                                      {"AdvOut/RecRBTime", 20}};
const QMap<QString, QVariant> bothAt120{{"SimpleOutput/RecRB", true},
                                        {"SimpleOutput/RecRBTime", 120},
                                        {"AdvOut/RecRB", true},
                                        {"AdvOut/RecRBTime", 120}};
// Longer than the 120 s the dock asks for. A user's larger value must be kept, so this map is both
// input and result.
const QMap<QString, QVariant> bothAt300{{"SimpleOutput/RecRB", true},
                                        {"SimpleOutput/RecRBTime", 300},
                                        {"AdvOut/RecRB", true},
                                        {"AdvOut/RecRBTime", 300}};
// Already on, but 60 is below 120 in one section, while the other holds 300.
const QMap<QString, QVariant> simpleShort{{"SimpleOutput/RecRB", true},
                                          {"SimpleOutput/RecRBTime", 60},
                                          {"AdvOut/RecRB", true},
                                          {"AdvOut/RecRBTime", 300}};
// Only the short section is raised, from 60 to 120; the 300 beside it stays. The sections are
// judged one by one.
const QMap<QString, QVariant> simpleFixed{{"SimpleOutput/RecRB", true},
                                          {"SimpleOutput/RecRBTime", 120},
                                          {"AdvOut/RecRB", true},
                                          {"AdvOut/RecRBTime", 300}};

// The maps of the last row are empty on both sides: without a profile nothing is written, saved or
// logged.
INSTANTIATE_TEST_SUITE_P(
    Sections, DockClipProfile,
    ::testing::Values(ProfileCase{"both sections off", true, bothOff, bothAt120, 1},
                      ProfileCase{"both long enough already", true, bothAt300, bothAt300, 0},
                      ProfileCase{"one section too short", true, simpleShort, simpleFixed, 1},
                      ProfileCase{"no profile from OBS", false, {}, {}, 0}),
    caseName<ProfileCase>);

// The "--process" arguments from the choice boxes.
struct ArgumentsCase {
    // One choice for each box and the full command line it must give, so the order of the flags is
    // fixed as well.
    const char* name;
    int seconds;
    const char* layout; // "" selects an item whose key is empty
    const char* style;
    const char* font;
    const char* pos;
    const char* expected;
};
void PrintTo(const ArgumentsCase& c, std::ostream* out) {
    *out << c.name;
}

class DockClipArguments : public DockClip, public ::testing::WithParamInterface<ArgumentsCase> {
  protected:
    // Selects by the item's data, not by its visible text. A key the box lacks is added first,
    // which is how a row can select an empty key; it also means that a row is not limited to the
    // dock's own list.
    void choose(const char* boxName, const char* key) {
        QComboBox* box = t.box(boxName);
        const QString wanted = QString::fromUtf8(key);
        // findData gives -1 when no item has the key.
        if (box->findData(wanted) < 0) {
            box->addItem(QStringLiteral("(none)"), wanted);
        }
        box->setCurrentIndex(box->findData(wanted));
    }
};

TEST_P(DockClipArguments, FollowTheChoices) {
    const ArgumentsCase& c = GetParam();
    linkWithReplayBuffer(true);
    // Unlike choose(), this adds nothing, so `seconds` must be a value the box offers. An unknown
    // one gives index -1 and leaves the box without a selection.
    t.box("seconds")->setCurrentIndex(t.box("seconds")->findData(c.seconds));
    choose("layout", c.layout);
    choose("style", c.style);
    choose("font", c.font);
    choose("pos", c.pos);
    clipAndSave();
    // Read straight after the saved event: the dock announces the work itself, before the helper
    // has answered.
    EXPECT_EQ(t.statusText(), clipSavedText);
    ASSERT_TRUE(processRuns(1));
    EXPECT_EQ(t.runsOf("--process").first(), QString::fromUtf8(c.expected));
}

// An empty key drops its own flag only, while the style "none" is passed on and drops the caption
// position instead. So "none" with "top" gives no position, but an empty style with "middle" still
// ends in "--caption-position middle".
INSTANTIATE_TEST_SUITE_P(
    Choices, DockClipArguments,
    ::testing::Values(
        ArgumentsCase{
            "every choice", 60, "vtuber-bubble", "onyx", "bebas", "auto",
            "--process /r/replay.mkv --seconds 60 --scene obs --progress --layout vtuber-bubble "
            "--style onyx --font bebas --caption-position auto"},
        ArgumentsCase{
            "style none drops the position", 120, "facecam", "none", "inter", "top",
            "--process /r/replay.mkv --seconds 120 --scene obs --progress --layout facecam "
            "--style none --font inter"},
        ArgumentsCase{"empty keys drop their flag", 30, "", "neon", "", "bottom",
                      "--process /r/replay.mkv --seconds 30 --scene obs --progress --style neon "
                      "--caption-position bottom"},
        ArgumentsCase{
            "an empty style keeps the position", 90, "podcast", "", "bangers", "middle",
            "--process /r/replay.mkv --seconds 90 --scene obs --progress --layout podcast --font "
            "bangers --caption-position middle"}),
    caseName<ArgumentsCase>);

// What each result event of the run shows.
struct ResultCase {
    // `events` is the helper's output with one JSON object on each line, so a row can hold several
    // events.
    const char* name;
    const char* events;
    const char* status;
    bool error;
    int statusRunsAfter; // "--status" runs the result starts
};
void PrintTo(const ResultCase& c, std::ostream* out) {
    *out << c.name;
}

class DockClipResult : public DockClip, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(DockClipResult, ShowsTheOutcome) {
    const ResultCase& c = GetParam();
    linkWithReplayBuffer(true);
    // Scripted before the clip, because the saved event starts the run at once.
    t.reply(QStringLiteral("--process"), QString::fromUtf8(c.events));
    clipAndSave();
    // Read from the log: a later status event may replace the line itself.
    const QString line =
        (c.error ? QStringLiteral("status (error): ") : QStringLiteral("status: ")) +
        QString::fromUtf8(c.status);
    // The whole log is printed on failure, since the line that came in its place is the useful
    // hint.
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.host.logLines.contains(line); }))
        << t.host.logLines.join('\n').toStdString();
    ScriptedDock::spinFor(300);
    // The 2 are the runs from linkWithReplayBuffer(). Only the error with "relink" true adds one,
    // giving 3; the pause before this check lets an unwanted run show up.
    EXPECT_EQ(t.runsOf("--status").size(), 2 + c.statusRunsAfter);
}

// Only the file name of the first Short is shown, and a note goes in brackets after it. With
// neither, the sentence ends in a full stop. A string where the list belongs, or a number as the
// note, counts as absent. A pending upload is not an error, as the clip is kept.
INSTANTIATE_TEST_SUITE_P(
    Events, DockClipResult,
    ::testing::Values(
        ResultCase{"done names the first Short and the note",
                   R"({"event":"log","message":"raw saved"}
{"event":"done","formatted":["/v/formatted/a_short.mp4","/v/formatted/b.mp4"],"note":"trimmed to 60 s"})",
                   "Your Short is ready: a_short.mp4 (trimmed to 60 s)", false, 0},
        ResultCase{"done without Shorts ends with a full stop",
                   R"({"event":"done","formatted":[],"note":""})", "Your Short is ready.", false,
                   0},
        ResultCase{"done with fields of the wrong type",
                   R"({"event":"done","formatted":"a.mp4","note":7})", "Your Short is ready.",
                   false, 0},
        ResultCase{"pending", R"({"event":"pending"})",
                   "Offline: clip kept and will upload automatically.", false, 0},
        ResultCase{"error", R"({"event":"error","error":"Upload refused.","relink":false})",
                   "Clip kept locally: Upload refused.", true, 0},
        ResultCase{"error asking to link again refreshes the account",
                   R"({"event":"error","error":"This device was revoked.","relink":true})",
                   "Clip kept locally: This device was revoked.", true, 1}),
    caseName<ResultCase>);

// A clip pressed soon after the Replay Buffer started holds only what it
// buffered since; one that started before the dock is taken as full.
struct BufferedCase {
    // `startedSeen` says whether the dock was told that the buffer started. Without that event it
    // cannot know the age.
    const char* name;
    bool startedSeen;
    int secondsRunning;
    const char* status;
};
void PrintTo(const BufferedCase& c, std::ostream* out) {
    *out << c.name;
}

class DockClipBuffered : public DockClip, public ::testing::WithParamInterface<BufferedCase> {};

TEST_P(DockClipBuffered, APressSaysHowMuchTheReplayBufferHolds) {
    const BufferedCase& c = GetParam();
    std::int64_t now = 5000000;
    // Installed before the start event, so that the start and the press are measured by the same
    // clock.
    t.dock->usePressClock([&now] { return now; });
    linkWithReplayBuffer(true);
    if (c.startedSeen) {
        t.dock->onReplayBufferStarted();
    }
    // The extra 400 ms show that part seconds are dropped: 12400 ms is reported as 12 s. With 60
    // the age is 60400 ms, which covers the 60 s asked for, so no remark follows.
    now += c.secondsRunning * 1000 + 400;
    t.dock->clipThat();
    EXPECT_EQ(t.statusText(), QString::fromUtf8(c.status));
    EXPECT_EQ(t.host.replaySaves, 1);
}

// The last row has run for only 1 s by the clock but expects no remark, because no start event was
// seen.
INSTANTIATE_TEST_SUITE_P(
    Ages, DockClipBuffered,
    ::testing::Values(BufferedCase{"started 12 s ago", true, 12,
                                   "Saving the last 60 s… Only 12 s were buffered."},
                      BufferedCase{"started a minute ago", true, 60, "Saving the last 60 s…"},
                      BufferedCase{"started before the dock", false, 1, "Saving the last 60 s…"}),
    caseName<BufferedCase>);

// The helper disappears between the press and the saved event. The press is therefore accepted as
// usual, and the failure first shows when the run should start. The message has to name the
// replay, as that file is all the user has left.
TEST_F(DockClip, AReplaySavedWhileTheHelperIsMissingIsNamed) {
    linkWithReplayBuffer(true);
    t.dock->clipThat();
    t.removeHelper();
    t.host.lastReplayFile = QStringLiteral("/r/Replay 2027-01-01.mkv");
    t.dock->onReplaySaved();
    // Waits for the path at the end of the line, as the failure may be reported a little later
    // than the saved event; the exact text is compared afterwards.
    ASSERT_TRUE(ScriptedDock::spinUntil([&] {
        return t.statusText().endsWith(QStringLiteral("/r/Replay 2027-01-01.mkv"));
    })) << t.statusText().toStdString();
    EXPECT_TRUE(t.statusIsError());
    EXPECT_EQ(t.statusText(), QStringLiteral("The Kestrune helper couldn't run (reinstall "
                                             "Kestrune). OBS's replay is kept: /r/Replay "
                                             "2027-01-01.mkv"));
    // The button is brought up to date by hand, so the check does not depend on when the dock does
    // it.
    t.dock->updateClipButton();
    EXPECT_FALSE(t.button("clipBtn")->isEnabled());
}

// OBS also reports replays that the user saves in other ways. Without a request from the dock they
// must start no run and leave the status line alone.
TEST_F(DockClip, AReplaySavedWithoutARequestIsIgnored) {
    linkWithReplayBuffer(true);
    t.host.lastReplayFile = QStringLiteral("/r/replay.mkv");
    t.dock->onReplaySaved();
    ScriptedDock::spinFor(300);
    EXPECT_TRUE(t.runsOf("--process").isEmpty());
    EXPECT_EQ(t.statusText(), readyText);
}

TEST_F(DockClip, ASaveWithoutAFileEndsTheRequest) {
    linkWithReplayBuffer(true);
    // An empty name stands for OBS having no file to report.
    clipAndSave(QString());
    EXPECT_EQ(t.statusText(), QStringLiteral("OBS didn't report the saved replay."));
    EXPECT_TRUE(t.statusIsError());
    // The request is over: the next saved event is OBS's own.
    t.host.lastReplayFile = QStringLiteral("/r/replay.mkv");
    // A request left open would turn this event into a run, although nobody pressed again.
    t.dock->onReplaySaved();
    ScriptedDock::spinFor(300);
    EXPECT_TRUE(t.runsOf("--process").isEmpty());
}

// The presses come at 0 s and 8 s, so the first timeout would fall due at 15 s and the second at
// 23 s. The check at 16 s covers the first, and the last wait runs to 24 s and covers the second.
// Eight seconds also lie outside the 3 s in which a press counts as a repeat.
TEST_F(DockClip, TwoRequestsBeforeOneSaveMakeOneRunAndNoTimeout) {
    linkWithReplayBuffer(true);
    t.dock->clipThat();
    // The first request's timeout falls due while the second one waits: only
    // the latest request may speak, and it is answered in time.
    ScriptedDock::spinFor(8000);
    t.dock->clipThat();
    EXPECT_EQ(t.host.replaySaves, 2);
    ScriptedDock::spinFor(8000);
    EXPECT_NE(t.statusText(), timeoutText);
    t.host.lastReplayFile = QStringLiteral("/r/replay.mkv");
    // The first event answers both requests, so the second finds none open. Two saves therefore
    // end in one run.
    t.dock->onReplaySaved();
    t.dock->onReplaySaved();
    ScriptedDock::spinFor(8000);
    EXPECT_EQ(t.runsOf("--process").size(), 1);
    EXPECT_FALSE(t.host.logLines.contains(QStringLiteral("status (error): ") + timeoutText));
}

// The timeout only changes what the status says. The request stays open, so a slow disk costs the
// user a warning but not the clip.
TEST_F(DockClip, ALateSaveIsStillProcessedAfterTheTimeout) {
    linkWithReplayBuffer(true);
    t.dock->clipThat();
    // The limit of 17 s leaves 2 s beyond the timeout of 15 s.
    ASSERT_TRUE(ScriptedDock::spinUntil([&] { return t.statusText() == timeoutText; }, 17000));
    EXPECT_TRUE(t.statusIsError());
    t.host.lastReplayFile = QStringLiteral("/r/late.mkv");
    t.dock->onReplaySaved();
    EXPECT_EQ(t.statusText(), clipSavedText);
    ASSERT_TRUE(processRuns(1));
    // The space at the end makes sure that the path stops there.
    EXPECT_TRUE(t.runsOf("--process").first().startsWith("--process /r/late.mkv "));
}

// The Clip button and the status while clips are processed: "Ready" gives
// way to the Replay Buffer's state only when no clip is in flight, and a run
// that never started holds none.
struct InFlightCase {
    // `readyReplaced` is true for the helpers that cannot run: a failed start must not leave a
    // clip counted as in flight, or the status would hold on to "Ready" from then on.
    const char* name;
    int helper; // 0 runs (and sleeps), 1 missing, 2 not executable
    bool readyReplaced;
};
void PrintTo(const InFlightCase& c, std::ostream* out) {
    *out << c.name;
}

class DockClipInFlight : public DockClip, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(DockClipInFlight, ReadyStaysOnlyWhileAClipIsProcessed) {
    const InFlightCase& c = GetParam();
    linkWithReplayBuffer(true);
    // The run prints nothing and lasts long enough to be still under way when the checks are made.
    t.reply(QStringLiteral("--process"), QString(), 5);
    if (c.helper == 1) {
        t.removeHelper();
    } else if (c.helper == 2) {
        t.makeHelperNotExecutable();
    }
    clipAndSave();
    // Long enough for a failed start to be noticed, yet short of the end of the sleeping run.
    ScriptedDock::spinFor(500);
    // "Ready" as the dock shows it, then the Replay Buffer goes off.
    t.dock->onReplayBufferStarted();
    // A condition for the rest: the text below can replace "Ready" only if "Ready" is what the
    // line shows.
    ASSERT_EQ(t.statusText(), readyText);
    t.host.replayActive = false;
    t.dock->updateClipButton();
    EXPECT_EQ(t.statusText(), c.readyReplaced
                                  ? QString::fromUtf8("Replay Buffer is off. Starting it…")
                                  : readyText);
    // Off in every row, because the buffer is off. A clip in flight protects the status text, not
    // the button.
    EXPECT_FALSE(t.button("clipBtn")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Runs, DockClipInFlight,
                         ::testing::Values(InFlightCase{"a clip being processed", 0, false},
                                           InFlightCase{"helper missing", 1, true},
                                           InFlightCase{"helper not executable", 2, true}),
                         caseName<InFlightCase>);

// `tooltip` is the reason the user sees for a disabled button, so each state has its own text.
struct ButtonCase {
    const char* name;
    bool linked;
    bool replayActive;
    bool helper;
    bool enabled;
    const char* tooltip;
};
void PrintTo(const ButtonCase& c, std::ostream* out) {
    *out << c.name;
}

class DockClipButton : public DockClip, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(DockClipButton, FollowsAccountAndReplayBuffer) {
    const ButtonCase& c = GetParam();
    if (c.linked) {
        linkWithReplayBuffer(c.replayActive);
    }
    // Needed for the row that is not linked, which skips linkWithReplayBuffer(); for the others it
    // repeats the same value.
    t.host.replayActive = c.replayActive;
    if (!c.helper) {
        // Removed after linking, as the status runs there need the helper.
        t.removeHelper();
    }
    t.dock->updateClipButton();
    EXPECT_EQ(t.button("clipBtn")->isEnabled(), c.enabled);
    EXPECT_EQ(t.button("clipBtn")->toolTip(), QString::fromUtf8(c.tooltip));
}

// Two rows have the buffer on and the button still off: a missing account or a missing helper is
// enough, and the tooltip names that cause and not the buffer.
INSTANTIATE_TEST_SUITE_P(
    States, DockClipButton,
    ::testing::Values(
        ButtonCase{"not linked", false, true, true, false,
                   "Connect your Kestrune account first (Connect account below)."},
        ButtonCase{"linked, Replay Buffer off", true, false, true, false,
                   "The Replay Buffer isn't running. Kestrune starts it for you; if it stays off, "
                   "restart OBS once."},
        ButtonCase{"linked, Replay Buffer on", true, true, true, true,
                   "Save the last few seconds and turn them into a vertical Short."},
        ButtonCase{"helper missing", true, true, false, false,
                   "The Kestrune helper is missing. Reinstall Kestrune; replays OBS saves are "
                   "kept."}),
    caseName<ButtonCase>);

// The same event gives two texts: before linking it asks for the account, afterwards it says
// "Ready". The test therefore sends it once on each side of the linking.
TEST_F(DockClip, ReplayBufferEventsSayWhatChanged) {
    t.host.replayActive = true;
    t.dock->onReplayBufferStarted();
    EXPECT_EQ(t.statusText(),
              QStringLiteral("Replay Buffer on. Connect your account to start clipping."));
    EXPECT_FALSE(t.button("clipBtn")->isEnabled());

    linkWithReplayBuffer(true);
    t.dock->onReplayBufferStarted();
    EXPECT_EQ(t.statusText(), readyText);
    EXPECT_TRUE(t.button("clipBtn")->isEnabled());

    // Changed before the event is sent, so that the button is judged by a buffer that is already
    // off.
    t.host.replayActive = false;
    t.dock->onReplayBufferStopped();
    EXPECT_EQ(t.statusText(),
              QString::fromUtf8(
                  "Replay Buffer stopped. Start it (Controls → Start Replay Buffer) to clip."));
    EXPECT_TRUE(t.statusIsError());
    EXPECT_FALSE(t.button("clipBtn")->isEnabled());
}

// A repeat is one where both the text and the error flag are the same. The third call has the old
// text but a new flag, so it is logged. The exact list also shows that the dock wrote no other
// line before these.
TEST_F(DockClip, EveryStatusChangeGoesToObsLogOnce) {
    t.dock->setStatus(QStringLiteral("One."), false);
    t.dock->setStatus(QStringLiteral("One."), false);
    t.dock->setStatus(QStringLiteral("One."), true);
    EXPECT_EQ(t.host.logLines, (QStringList{QStringLiteral("status: One."),
                                            QStringLiteral("status (error): One.")}));
}

// A press within 3 s of an accepted one is the same moment: no second save,
// no second clip. Presses further apart still make clips side by side.
struct RepeatCase {
    // Press times are offsets from the first press in milliseconds and must be in rising order,
    // since they set the clock directly.
    const char* name;
    std::vector<int> pressesAtMs;
    int saves;
    bool saysAlready; // the status after the last press
};

void PrintTo(const RepeatCase& c, std::ostream* out) {
    *out << c.name;
}

class DockClipRepeat : public DockClip, public ::testing::WithParamInterface<RepeatCase> {};

// Nothing waits between the presses; only the injected clock moves. The 3 s rule is thus tested to
// the millisecond, whatever the speed of the machine.
TEST_P(DockClipRepeat, OneClipPerMoment) {
    const RepeatCase& c = GetParam();
    std::int64_t now = 1000000;
    t.dock->usePressClock([&now] { return now; });
    linkWithReplayBuffer(true);
    for (const int at : c.pressesAtMs) {
        // Set before the press, which reads the clock to decide whether it is a repeat.
        now = 1000000 + at;
        t.dock->clipThat();
    }
    EXPECT_EQ(t.host.replaySaves, c.saves);
    // Compares two truth values, so rows that expect no such message fail if it appears.
    EXPECT_EQ(t.statusText() == QStringLiteral("Already clipping that moment."), c.saysAlready)
        << t.statusText().toStdString();
}

// The limit itself belongs to the new moment: 2999 ms is a repeat, 3000 ms is not. Five presses
// end at 2400 ms, all within the window of the first, so one save results. In the last row 3500 is
// only 1500 after the repeat at 2000 but 3500 after the accepted press, so it saves again.
const RepeatCase REPEAT_CASES[] = {
    {"one press", {0}, 1, false},
    {"five presses 0.6 s apart", {0, 600, 1200, 1800, 2400}, 1, true},
    {"just under 3 s", {0, 2999}, 1, true},
    {"3 s apart", {0, 3000}, 2, false},
    // The repeat window runs from the accepted press, not from the repeats.
    {"repeats do not stretch the window", {0, 2000, 3500}, 2, false},
};

INSTANTIATE_TEST_SUITE_P(Repeats, DockClipRepeat, ::testing::ValuesIn(REPEAT_CASES),
                         caseName<RepeatCase>);

} // namespace
