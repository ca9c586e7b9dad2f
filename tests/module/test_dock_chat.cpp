// The chat command section against a shell script standing in for the
// helper: the state texts and controls each "chat" event gives, what a save
// sends, and the trigger poll with its one-run-at-a-time rule.
#include "dock/kestrune_dock.hpp"
#include "printing.hpp"
#include "qt_wait.hpp"
#include "stand_in_host.hpp"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

namespace {

using kestrune::testing::StandInHost;
using kestrune::testing::waitFor;

// Answers by its first argument from files beside it: "chat.line" for the
// chat commands (a save also keeps its JSON in "sent.json"), "triggers.line"
// for a poll, which it also counts in "polls".
const char* const helperScript = R"(#!/bin/sh
dir=$(dirname "$0")
case "$1" in
--chat-set) printf '%s' "$2" > "$dir/sent.json"; cat "$dir/chat.line" 2>/dev/null ;;
--chat-get) cat "$dir/chat.line" 2>/dev/null ;;
--poll-triggers) echo poll >> "$dir/polls"; cat "$dir/triggers.line" 2>/dev/null ;;
esac
exit 0
)";

class DockChat : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        helper = folder.filePath(QStringLiteral("helper.sh"));
        writeFile(QStringLiteral("helper.sh"), helperScript);
        setExecutable(true);
        qputenv("KESTRUNE_HELPER", helper.toUtf8());
        dock = std::make_unique<KestruneDock>(host);
        enabledBox = child<QCheckBox>("chatEnabledBox");
        commandEdit = child<QLineEdit>("chatCommandEdit");
        cooldownSpin = child<QSpinBox>("chatCooldownSpin");
        capSpin = child<QSpinBox>("chatCapSpin");
        chatLabel = child<QLabel>("chatStatusLabel");
        status = child<QLabel>("status");
        pollTimer = child<QTimer>("chatPollTimer");
        ASSERT_TRUE(enabledBox && commandEdit && cooldownSpin && capSpin && chatLabel && status &&
                    pollTimer);
    }

    template <typename T> T* child(const char* name) const {
        return dock->findChild<T*>(QString::fromUtf8(name));
    }

    void writeFile(const QString& name, const QByteArray& text) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QByteArray readFile(const QString& name) const {
        QFile file(folder.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void setExecutable(bool executable) {
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable) {
            permissions |= QFile::ExeOwner;
        }
        QFile::setPermissions(helper, permissions);
    }

    // Shows `event` the way the service's answer reaches the dock: as the
    // answer to a save.
    void answerChat(const QByteArray& event) {
        writeFile(QStringLiteral("chat.line"), event + '\n');
        ASSERT_TRUE(QMetaObject::invokeMethod(dock.get(), "saveChat"));
        ASSERT_TRUE(waitFor([this] { return chatLabel->text() != QString::fromUtf8("Saving…"); }))
            << "no chat event arrived";
    }

    // Helper runs under way whose first argument is `command`.
    int runsOf(const char* command) const {
        int runs = 0;
        for (QProcess* process : dock->findChildren<QProcess*>()) {
            runs += process->state() != QProcess::NotRunning && !process->arguments().isEmpty() &&
                            process->arguments().first() == QLatin1String(command)
                        ? 1
                        : 0;
        }
        return runs;
    }

    int pollRuns() const { return runsOf("--poll-triggers"); }

    // Asks for a poll; true when it started a helper run.
    bool pollStarted() {
        const int before = pollRuns();
        EXPECT_TRUE(QMetaObject::invokeMethod(dock.get(), "pollTriggers"));
        return pollRuns() > before;
    }

    bool pollsEnded() {
        return waitFor([this] { return pollRuns() == 0; });
    }

    int pollCount() const {
        return static_cast<int>(readFile(QStringLiteral("polls")).count('\n'));
    }

    QTemporaryDir folder;
    QString helper;
    StandInHost host;
    std::unique_ptr<KestruneDock> dock;
    QCheckBox* enabledBox = nullptr;
    QLineEdit* commandEdit = nullptr;
    QSpinBox* cooldownSpin = nullptr;
    QSpinBox* capSpin = nullptr;
    QLabel* chatLabel = nullptr;
    QLabel* status = nullptr;
    QTimer* pollTimer = nullptr;
};

TEST_F(DockChat, StartsWithItsInitialState) {
    EXPECT_FALSE(enabledBox->isChecked());
    EXPECT_EQ(commandEdit->text(), "!onyx");
    EXPECT_EQ(commandEdit->toolTip(),
              "Don't use !clip: Twitch, Nightbot and StreamElements already use it.");
    EXPECT_EQ(cooldownSpin->text(), "30 s");
    EXPECT_EQ(cooldownSpin->minimum(), 10);
    EXPECT_EQ(cooldownSpin->maximum(), 3600);
    EXPECT_EQ(capSpin->value(), 10);
    EXPECT_EQ(capSpin->minimum(), 0);
    EXPECT_EQ(capSpin->maximum(), 100);
    EXPECT_EQ(chatLabel->text(), "Off. Connect your Twitch-linked account to use it.");
    EXPECT_FALSE(pollTimer->isActive());
    EXPECT_FALSE(pollStarted()) << "polled before any chat event";
}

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

void PrintTo(const ChatCase& row, std::ostream* out) {
    *out << row.name;
}

class DockChatState : public DockChat, public ::testing::WithParamInterface<ChatCase> {};

TEST_P(DockChatState, ShowsTheEvent) {
    const ChatCase& row = GetParam();
    answerChat(row.event);
    EXPECT_EQ(chatLabel->text(), QString::fromUtf8(row.label));
    EXPECT_EQ(enabledBox->isChecked(), row.enabled);
    EXPECT_EQ(commandEdit->text(), QString::fromUtf8(row.command));
    EXPECT_EQ(cooldownSpin->text(), QString::fromUtf8(row.cooldownText));
    EXPECT_EQ(capSpin->text(), QString::fromUtf8(row.capText));
    // Not linked: the timer waits for an account whatever the event says.
    EXPECT_FALSE(pollTimer->isActive());
    EXPECT_EQ(pollStarted(), row.active);
    EXPECT_TRUE(pollsEnded());
}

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

INSTANTIATE_TEST_SUITE_P(Events, DockChatState, ::testing::ValuesIn(chatCases),
                         kestrune::testing::CaseName());

TEST_F(DockChat, SaveSendsTheControlsAsCompactJson) {
    enabledBox->setChecked(true);
    commandEdit->setText(QStringLiteral("  !onyx "));
    cooldownSpin->setValue(45);
    capSpin->setValue(0);
    ASSERT_TRUE(QMetaObject::invokeMethod(dock.get(), "saveChat"));
    EXPECT_EQ(chatLabel->text(), QString::fromUtf8("Saving…"));
    ASSERT_TRUE(waitFor([this] { return !readFile(QStringLiteral("sent.json")).isEmpty(); }));
    EXPECT_EQ(readFile(QStringLiteral("sent.json")),
              R"({"command":"!onyx","cooldown_s":45,"enabled":true,"per_stream_cap":0})");
    // No answer came: the label waits for the next chat event.
    ASSERT_TRUE(waitFor([this] { return runsOf("--chat-set") == 0; }));
    EXPECT_EQ(chatLabel->text(), QString::fromUtf8("Saving…"));
}

TEST_F(DockChat, LoadingWaitsForALinkedAccount) {
    writeFile(QStringLiteral("chat.line"), R"({"event":"chat","command":"!z","enabled":false})"
                                           "\n");
    ASSERT_TRUE(QMetaObject::invokeMethod(dock.get(), "loadChat"));
    EXPECT_EQ(runsOf("--chat-get"), 0);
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

TEST_P(DockChatTriggers, OnePollMakesAtMostOneClip) {
    const TriggerCase& row = GetParam();
    answerChat(R"({"event":"chat","command":"!onyx","enabled":true,"granted":true})");
    writeFile(QStringLiteral("triggers.line"), QByteArray(row.event) + '\n');
    dock->setStatus(QStringLiteral("before the poll"), false);
    ASSERT_TRUE(pollStarted());
    ASSERT_TRUE(pollsEnded());
    EXPECT_EQ(pollCount(), 1);
    EXPECT_EQ(status->text(), row.status == nullptr ? QStringLiteral("before the poll")
                                                    : QString::fromUtf8(row.status));
}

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
                         kestrune::testing::CaseName());

TEST_F(DockChat, ATickWhileAPollRunsIsSkipped) {
    answerChat(R"({"event":"chat","command":"!onyx","enabled":true,"granted":true})");
    ASSERT_TRUE(pollStarted());
    EXPECT_FALSE(pollStarted());
    ASSERT_TRUE(pollsEnded());
    EXPECT_EQ(pollCount(), 1);
    // Its end frees the next tick.
    EXPECT_TRUE(pollStarted());
    ASSERT_TRUE(pollsEnded());
    EXPECT_EQ(pollCount(), 2);
}

TEST_F(DockChat, PollingGoesOnAfterAHelperThatNeverRan) {
    answerChat(R"({"event":"chat","command":"!onyx","enabled":true,"granted":true})");
    const struct {
        const char* name;
        std::function<void()> breakHelper;
        std::function<void()> mendHelper;
    } failures[] = {
        {"missing", [] { qputenv("KESTRUNE_HELPER", "/nonexistent/kestrune-helper"); },
         [this] { qputenv("KESTRUNE_HELPER", helper.toUtf8()); }},
        {"not startable", [this] { setExecutable(false); }, [this] { setExecutable(true); }},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const int before = pollCount();
        failure.breakHelper();
        (void)QMetaObject::invokeMethod(dock.get(), "pollTriggers");
        ASSERT_TRUE(pollsEnded());
        failure.mendHelper();
        // The failed run released the poll, so a later tick runs again.
        EXPECT_TRUE(waitFor([this] { return pollStarted(); }, 5000));
        ASSERT_TRUE(pollsEnded());
        EXPECT_EQ(pollCount(), before + 1);
    }
}

} // namespace
