// The clip flow: asking OBS to save its Replay Buffer, switching the Replay
// Buffer on when it is off, and handing each saved replay to the helper's
// "--process" run, whose outcome the status line shows.
#include "dock/kestrune_dock.hpp"
#include "kestrune/clip_length.hpp"
#include "runner/helper_runner.hpp"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

constexpr int saveTimeoutMs = 15000;
// Presses closer than this to an accepted one (a held or bounced hotkey, a
// button and a chat trigger at once) would make the same clip again and
// spend the allowance on it.
constexpr std::int64_t repeatPressMs = 3000;
constexpr int replayReportMs = 1500;
// The Replay Buffer keeps enough for the longest clip the dock offers.
constexpr int replayBufferSeconds = kestrune::MAX_CLIP_SECONDS;

// OBS keeps one Replay Buffer setting per output mode; both are prepared,
// whichever mode is in use.
constexpr const char* outputSections[] = {"SimpleOutput", "AdvOut"};

QString readyText() {
    return QStringLiteral("Ready. Press Clip that or your Kestrune hotkey.");
}

} // namespace

void KestruneDock::clipThat() {
    if (!linked) {
        connectAccount();
        return;
    }
    if (!obsHost.replayBufferActive()) {
        ensureReplayBuffer();
        // Not remembered: the user asks again once the Replay Buffer runs.
        setStatus(QString::fromUtf8(
                      "Starting the Replay Buffer… press Clip that again in a few seconds."),
                  false);
        return;
    }
    const std::int64_t now = pressClock();
    if (lastAcceptedPressMs && now - *lastAcceptedPressMs < repeatPressMs) {
        setStatus(QStringLiteral("Already clipping that moment."), false);
        return;
    }
    lastAcceptedPressMs = now;
    clipRequested = true;
    const int asked = seconds->currentData().toInt();
    QString saving = QString::fromUtf8("Saving the last %1 s…").arg(asked);
    if (const std::optional<int> held = shortBuffer(asked)) {
        saving += QStringLiteral(" Only %1 s were buffered.").arg(*held);
    }
    setStatus(saving, false);
    obsHost.saveReplayBuffer();
    awaitingSave = true;
    const std::uint64_t generation = ++saveGeneration;
    QTimer::singleShot(saveTimeoutMs, this, [this, generation] {
        // Only the latest request's timeout speaks, and only while unanswered.
        if (!awaitingSave || saveGeneration != generation) {
            return;
        }
        awaitingSave = false;
        // clipRequested stays set: a save OBS reports later is still processed.
        setStatus(QString::fromUtf8("OBS didn't save the replay within 15 s. Check disk space and "
                                    "Settings → Output → Recording path."),
                  true);
    });
}

std::optional<int> KestruneDock::shortBuffer(int asked) const {
    if (!replayStartedMs) {
        return std::nullopt;
    }
    const std::int64_t held = (pressClock() - *replayStartedMs) / 1000;
    if (held >= asked) {
        return std::nullopt;
    }
    return static_cast<int>(std::max<std::int64_t>(0, held));
}

bool KestruneDock::helperPresent() const {
    const QFileInfo helper(kestrune::helperPath(obsHost));
    return helper.isFile() && helper.isExecutable();
}

void KestruneDock::showReady() {
    setStatus(readyText(), false);
    readyShown = true;
}

void KestruneDock::updateClipButton() {
    const bool active = obsHost.replayBufferActive();
    const bool helper = helperPresent();
    clipBtn->setEnabled(linked && active && !linking && helper);
    if (!helper) {
        clipBtn->setToolTip(QStringLiteral(
            "The Kestrune helper is missing. Reinstall Kestrune; replays OBS saves are kept."));
    } else if (!linked) {
        clipBtn->setToolTip(
            QStringLiteral("Connect your Kestrune account first (Connect account below)."));
    } else if (!active) {
        clipBtn->setToolTip(
            QStringLiteral("The Replay Buffer isn't running. Kestrune starts it for you; if it "
                           "stays off, restart OBS once."));
    } else {
        clipBtn->setToolTip(
            QStringLiteral("Save the last few seconds and turn them into a vertical Short."));
    }
    if (linked && !active && clipsInFlight == 0 && readyShown) {
        setStatus(QString::fromUtf8("Replay Buffer is off. Starting it…"), false);
    }
}

void KestruneDock::ensureReplayBuffer() {
    if (obsHost.replayBufferActive()) {
        return;
    }
    if (obsHost.hasProfileConfig()) {
        bool changed = false;
        for (const char* section : outputSections) {
            if (!obsHost.profileBool(section, "RecRB") ||
                obsHost.profileInt(section, "RecRBTime") < replayBufferSeconds) {
                obsHost.setProfileBool(section, "RecRB", true);
                obsHost.setProfileInt(section, "RecRBTime", replayBufferSeconds);
                changed = true;
            }
        }
        if (changed) {
            (void)obsHost.saveProfileConfig();
            obsHost.logInfo(QStringLiteral("enabled Replay Buffer (%1 s) in the profile")
                                .arg(replayBufferSeconds));
        }
    }
    obsHost.startReplayBuffer();
    QTimer::singleShot(replayReportMs, this, [this] {
        if (obsHost.replayBufferActive()) {
            setStatus(QStringLiteral("Replay Buffer on. Ready to clip."), false);
        } else {
            // OBS 29 makes its Replay Buffer output only when it starts with
            // the profile's Replay Buffer on: neither Settings → OK nor a
            // profile change makes one later. The started event clears this.
            setStatus(QStringLiteral("Replay Buffer is set up. Restart OBS once to turn it on."),
                      true);
        }
    });
}

void KestruneDock::onReplayBufferStarted() {
    replayStartedMs = pressClock();
    updateClipButton();
    if (linked) {
        showReady();
    } else {
        setStatus(QStringLiteral("Replay Buffer on. Connect your account to start clipping."),
                  false);
    }
}

void KestruneDock::onReplayBufferStopped() {
    replayStartedMs.reset();
    setStatus(QString::fromUtf8(
                  "Replay Buffer stopped. Start it (Controls → Start Replay Buffer) to clip."),
              true);
    updateClipButton();
}

void KestruneDock::onReplaySaved() {
    awaitingSave = false;
    // A replay saved through OBS's own control is not turned into a Short.
    if (!clipRequested) {
        return;
    }
    clipRequested = false;
    const QString file = obsHost.lastReplay();
    if (file.isEmpty()) {
        setStatus(QStringLiteral("OBS didn't report the saved replay."), true);
        return;
    }
    ++clipsInFlight;
    clipStage = QStringLiteral("saving");
    clipStagePercent = -1;
    showStage();
    (void)kestrune::runHelper(
        this, processArguments(file),
        [this](const QJsonObject& event) {
            onClipProgress(event);
            onClipEvent(event);
        },
        [this](int) {
            --clipsInFlight;
            refreshRecent();
        },
        // A run that never started holds no clip: release it all the same,
        // and say where OBS's own replay is, so that the moment is not lost.
        [this, file] {
            --clipsInFlight;
            endStage();
            setStatus(QStringLiteral("The Kestrune helper couldn't run (reinstall Kestrune). "
                                     "OBS's replay is kept: ") +
                          QDir::toNativeSeparators(file),
                      true);
            addOutcome(QStringLiteral("Replay kept: ") + QFileInfo(file).fileName(),
                       OutcomeKind::failure, file);
        });
}

QStringList KestruneDock::processArguments(const QString& file) const {
    QStringList arguments{
        QStringLiteral("--process"), file,
        QStringLiteral("--seconds"), QString::number(seconds->currentData().toInt()),
        QStringLiteral("--scene"),   QStringLiteral("obs"),
        QStringLiteral("--progress")};
    const auto addChoice = [&arguments](const char* flag, const QComboBox* box) {
        const QString key = box->currentData().toString();
        if (!key.isEmpty()) {
            arguments << QString::fromUtf8(flag) << key;
        }
    };
    addChoice("--layout", layout);
    addChoice("--style", style);
    addChoice("--font", font);
    // Captions off: no position to pass.
    if (style->currentData().toString() != QStringLiteral("none")) {
        arguments << QStringLiteral("--caption-position") << pos->currentData().toString();
    }
    arguments << liveArguments();
    return arguments;
}

void KestruneDock::onClipEvent(const QJsonObject& event) {
    const QString kind = event.value(QStringLiteral("event")).toString();
    if (kind == QStringLiteral("done")) {
        endStage();
        const QJsonArray formatted = event.value(QStringLiteral("formatted")).toArray();
        const QString first = formatted.isEmpty() ? QString() : formatted.first().toString();
        QString text = QStringLiteral("Your Short is ready");
        text += first.isEmpty() ? QStringLiteral(".")
                                : QStringLiteral(": ") + QFileInfo(first).fileName();
        const QString note = event.value(QStringLiteral("note")).toString();
        if (!note.isEmpty()) {
            text += QStringLiteral(" (") + note + QLatin1Char(')');
        }
        setStatus(text, false);
        addOutcome(text, OutcomeKind::success, first);
    } else if (kind == QStringLiteral("pending") &&
               event.value(QStringLiteral("kept_for_later")).toBool()) {
        endStage();
        ++keptForLater;
        const QString text = QStringLiteral("Clip kept; it uploads when your stream ends.");
        setStatus(text, false);
        addOutcome(text, OutcomeKind::note);
        if (!obsHost.streamingActive()) {
            onStreamingStopped(); // it ended while this clip was being kept
        }
    } else if (kind == QStringLiteral("pending")) {
        endStage();
        const QString text = QStringLiteral("Offline: clip kept and will upload automatically.");
        setStatus(text, false);
        addOutcome(text, OutcomeKind::note);
        retrySoon();
    } else if (kind == QStringLiteral("error")) {
        endStage();
        const QString text =
            QStringLiteral("Clip kept locally: ") + event.value(QStringLiteral("error")).toString();
        setStatus(text, true);
        addOutcome(text, OutcomeKind::failure);
        if (event.value(QStringLiteral("relink")).toBool()) {
            refreshStatus();
        }
    }
}
