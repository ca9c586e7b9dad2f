// Uploads while OBS streams: the "While live" choice and its rate, kept in
// settings.json; the helper arguments that cap a clip's upload or keep it for
// after the stream; and the pass over the kept clips once the stream stops.
#include "dock/kestrune_dock.hpp"
#include "dock/live_upload.hpp"
#include "dock/module_settings.hpp"
#include "dock/narrow_form.hpp"

#include <QComboBox>
#include <QFormLayout>
#include <QJsonObject>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// The choice is stored as the text key from whileLiveKey and the rate as a number in kbit/s.
// Renaming either setting would make the dock fall back to its defaults for users who already have
// a saved choice.
const QString whileLiveSetting = QStringLiteral("while_live");
const QString rateSetting = QStringLiteral("live_upload_kbps");

// Shared by clipSavedText and uploadingText, so the line reads the same before and after the first
// percent arrives.
QString uploadingGentlyText(std::int64_t kbps) {
    return QString::fromUtf8("Uploading gently while you're live (%1)…")
        .arg(kestrune::rateText(kbps));
}

} // namespace

// The order matters: the items and the range come first, then the stored values, then the signals.
// Connected earlier, loading the stored values would itself trigger a save.
void KestruneDock::buildLiveSection(QVBoxLayout* content) {
    // A section of its own, last: the rows above keep their places and their
    // keyboard order.
    QWidget* body =
        addSection(content, QStringLiteral("While live"), QStringLiteral("liveSection"), this);
    QFormLayout* form = kestrune::narrowForm(body);
    form->setContentsMargins(6, 0, 0, 2);
    whileLive = new QComboBox(body);
    whileLive->setObjectName(QStringLiteral("whileLive"));
    kestrune::fitNarrowDock(whileLive);
    // Each item carries its settings key as data, and the code looks only at that data. The
    // visible texts and the order of the items can change without touching saved settings.
    whileLive->addItem(QStringLiteral("Upload gently"), whileLiveKey(kestrune::WhileLive::gentle));
    whileLive->addItem(QStringLiteral("Upload after the stream"),
                       whileLiveKey(kestrune::WhileLive::afterStream));
    whileLive->addItem(QStringLiteral("Upload at full speed"),
                       whileLiveKey(kestrune::WhileLive::fullSpeed));
    whileLive->setToolTip(QStringLiteral(
        "How clips upload while OBS is streaming, so the stream keeps its upstream bandwidth. "
        "Offline, clips always upload at full speed."));
    form->addRow(QStringLiteral("Uploads"), whileLive);

    liveRateSpin = new QSpinBox(body);
    liveRateSpin->setObjectName(QStringLiteral("liveRate"));
    // 0 stands for "follow the stream's bitrate"; anything else is a floor of 500.
    liveRateSpin->setRange(0, static_cast<int>(kestrune::maxGentleKbps));
    liveRateSpin->setSingleStep(100);
    liveRateSpin->setSuffix(QStringLiteral(" kbit/s"));
    // Qt shows this text in place of the number at the minimum of the range, here 0. Raising the
    // minimum would leave no way to pick "follow the bitrate".
    liveRateSpin->setSpecialValueText(QStringLiteral("Half the stream's bitrate"));
    liveRateSpin->setToolTip(QStringLiteral("The most a clip upload takes while you're live (at "
                                            "least %1 kbit/s).")
                                 .arg(kestrune::minGentleKbps));
    form->addRow(QStringLiteral("Gentle rate"), liveRateSpin);

    if (const std::optional<QJsonObject> stored = kestrune::readSettings(obsHost)) {
        // The stored text passes through the enum and back, so findData looks for a key of one of
        // the items above and not for whatever the file holds.
        const int index = whileLive->findData(
            whileLiveKey(kestrune::whileLiveFromKey(stored->value(whileLiveSetting).toString())));
        whileLive->setCurrentIndex(index);
        const double rate = stored->value(rateSetting).toDouble(0);
        // A missing or non-numeric rate reads as 0. One outside the limits also becomes 0, which
        // means half the stream's bitrate: with a minimum of 500, a stored 300 loads as 0. A
        // fraction is cut off.
        liveRateSpin->setValue(rate >= kestrune::minGentleKbps && rate <= kestrune::maxGentleKbps
                                   ? static_cast<int>(rate)
                                   : 0);
    }
    // The rate matters only for gentle uploads. Disabling the box keeps its number, so switching
    // back to gentle brings it back.
    liveRateSpin->setEnabled(whileLiveChoice() == kestrune::WhileLive::gentle);

    // Both settings are written together whichever control changed, and the insert leaves the
    // other entries of the settings object alone.
    const auto save = [this] {
        liveRateSpin->setEnabled(whileLiveChoice() == kestrune::WhileLive::gentle);
        const QString key = whileLive->currentData().toString();
        const int rate = liveRateSpin->value();
        kestrune::updateSettings(obsHost, [&](QJsonObject& settings) {
            settings.insert(whileLiveSetting, key);
            settings.insert(rateSetting, rate);
        });
    };
    connect(whileLive, qOverload<int>(&QComboBox::currentIndexChanged), this, save);
    // editingFinished fires on Enter or when the box loses focus, so typing 2500 saves once and
    // not after each digit.
    connect(liveRateSpin, &QSpinBox::editingFinished, this, save);
}

// Reads the combo box and not the settings file, so a new choice counts from the next call on.
kestrune::WhileLive KestruneDock::whileLiveChoice() const {
    return kestrune::whileLiveFromKey(whileLive->currentData().toString());
}

// Worked out anew at each call, as the stream's bitrate may differ from one stream to the next.
// The box's 0 is passed on unchanged and gentleUploadKbps turns it into a rate.
std::int64_t KestruneDock::liveUploadKbps() const {
    return kestrune::gentleUploadKbps(obsHost.streamVideoKbps(), liveRateSpin->value());
}

QStringList KestruneDock::liveArguments() const {
    if (!obsHost.streamingActive()) {
        return {}; // offline, uploads are never capped
    }
    return kestrune::liveProcessArguments(whileLiveChoice(), liveUploadKbps());
}

// The two empty results differ. An empty list means retry without a cap, as when offline. No value
// means don't retry now, and startRetryRun then ends without starting the helper.
std::optional<QStringList> KestruneDock::liveRetryArguments() const {
    if (!obsHost.streamingActive()) {
        return QStringList{};
    }
    return kestrune::liveRetryArguments(whileLiveChoice(), liveUploadKbps());
}

// The text for the "saving" stage, asked for by showStage. At full speed the switch falls out to
// the same sentence as offline.
QString KestruneDock::clipSavedText() const {
    if (obsHost.streamingActive()) {
        switch (whileLiveChoice()) {
        case kestrune::WhileLive::gentle:
            return uploadingGentlyText(liveUploadKbps());
        case kestrune::WhileLive::afterStream:
            return QString::fromUtf8("Saving the clip to upload after your stream…");
        case kestrune::WhileLive::fullSpeed:
            break;
        }
    }
    return QString::fromUtf8("Clip saved. Making your Short (about 1–3 min)…");
}

// A negative percent means it isn't known yet, and the text then ends without a number. With 42 it
// ends in " 42%".
QString KestruneDock::uploadingText(int percent) const {
    QString text = QString::fromUtf8("Uploading your clip…");
    if (obsHost.streamingActive() && whileLiveChoice() == kestrune::WhileLive::gentle) {
        text = uploadingGentlyText(liveUploadKbps());
    }
    return percent < 0 ? text : text + QStringLiteral(" %1%").arg(percent);
}

void KestruneDock::onStreamingStarted() {
    // Only a line in OBS's log: the cap itself reaches the helper through liveArguments and
    // liveRetryArguments. Nothing is logged when the dock isn't linked or another choice is set.
    if (linked && whileLiveChoice() == kestrune::WhileLive::gentle) {
        obsHost.logInfo(
            QStringLiteral("streaming: clip uploads capped at %1 kbit/s").arg(liveUploadKbps()));
    }
}

void KestruneDock::onStreamingStopped() {
    // The clips kept during the stream (and any parked meanwhile) go now,
    // without a press; each finished one is told as it ends.
    if (keptForLater > 0) {
        setStatus(QString::fromUtf8("Stream ended. Uploading the clips kept during it…"), false);
        // Cleared so that the end of a later stream with no kept clips doesn't announce uploads
        // again.
        keptForLater = 0;
    }
    // Requested even when no clip was kept, for those parked for other reasons. The run asks
    // streamingActive() again when it starts, so the cap is gone only once OBS reports the stream
    // as over.
    retryParked();
}
