// The clip flow: asking OBS to save its Replay Buffer, switching the Replay
// Buffer on when it is off, and handing each saved replay to the helper's
// "--process" run, whose outcome the status line shows.
#include "dock/kestrune_dock.hpp"
#include "runner/helper_runner.hpp"

#include <QComboBox>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdint>

namespace {

constexpr int saveTimeoutMs = 15000;
// Presses closer than this to an accepted one (a held or bounced hotkey, a
// button and a chat trigger at once) would make the same clip again and
// spend the allowance on it.
constexpr std::int64_t repeatPressMs = 3000;
constexpr int replayReportMs = 1500;
// Also the longest clip length the dock offers.
constexpr int replayBufferSeconds = 120;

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
    // The item texts read "Last N s": what follows "Last " is the length.
    setStatus(QStringLiteral("Saving the last ") + seconds->currentText().mid(5) +
                  QString::fromUtf8("…"),
              false);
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

void KestruneDock::updateClipButton() {
    const bool active = obsHost.replayBufferActive();
    clipBtn->setEnabled(linked && active && !linking);
    if (!linked) {
        clipBtn->setToolTip(
            QStringLiteral("Connect your Kestrune account first (Connect account below)."));
    } else if (!active) {
        clipBtn->setToolTip(QString::fromUtf8(
            "The Replay Buffer isn't running. Kestrune starts it for you; if it stays off, open "
            "Settings → OK or restart OBS once."));
    } else {
        clipBtn->setToolTip(
            QStringLiteral("Save the last few seconds and turn them into a vertical Short."));
    }
    if (linked && !active && clipsInFlight == 0 &&
        status->text().startsWith(QStringLiteral("Ready"))) {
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
            // OBS 29 builds its Replay Buffer output from the settings it
            // applied, so keys switched on while it runs wait for Settings → OK.
            setStatus(QStringLiteral("Replay Buffer is set up but OBS needs to apply it: open "
                                     "Settings and click OK (or restart OBS once)."),
                      true);
        }
    });
}

void KestruneDock::onReplayBufferStarted() {
    updateClipButton();
    setStatus(linked ? readyText()
                     : QStringLiteral("Replay Buffer on. Connect your account to start clipping."),
              false);
}

void KestruneDock::onReplayBufferStopped() {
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
    setStatus(clipSavedText(), false);
    (void)kestrune::runHelper(
        this, processArguments(file), [this](const QJsonObject& event) { onClipEvent(event); },
        [this](int) {
            --clipsInFlight;
            refreshRecent();
        },
        // A run that never started holds no clip: release it all the same.
        [this] { --clipsInFlight; });
}

QStringList KestruneDock::processArguments(const QString& file) const {
    QStringList arguments{
        QStringLiteral("--process"), file,
        QStringLiteral("--seconds"), QString::number(seconds->currentData().toInt()),
        QStringLiteral("--scene"),   QStringLiteral("obs")};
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
        const QJsonArray formatted = event.value(QStringLiteral("formatted")).toArray();
        QString text = QStringLiteral("Your Short is ready");
        text += formatted.isEmpty()
                    ? QStringLiteral(".")
                    : QStringLiteral(": ") + QFileInfo(formatted.first().toString()).fileName();
        const QString note = event.value(QStringLiteral("note")).toString();
        if (!note.isEmpty()) {
            text += QStringLiteral(" (") + note + QLatin1Char(')');
        }
        setStatus(text, false);
    } else if (kind == QStringLiteral("pending") &&
               event.value(QStringLiteral("kept_for_later")).toBool()) {
        ++keptForLater;
        setStatus(QStringLiteral("Clip kept; it uploads when your stream ends."), false);
        if (!obsHost.streamingActive()) {
            onStreamingStopped(); // it ended while this clip was being kept
        }
    } else if (kind == QStringLiteral("pending")) {
        setStatus(QStringLiteral("Offline: clip kept and will upload automatically."), false);
        retrySoon();
    } else if (kind == QStringLiteral("error")) {
        setStatus(QStringLiteral("Clip kept locally: ") +
                      event.value(QStringLiteral("error")).toString(),
                  true);
        if (event.value(QStringLiteral("relink")).toBool()) {
            refreshStatus();
        }
    }
}
