// What a clip is doing and how the last few ended: the status line follows a
// clip run's stages (the helper's "progress" events, the time the service has
// been making the Short), and each outcome stays readable in a short list
// under it, a finished Short in a success colour that opens it when clicked.
#include "dock/kestrune_dock.hpp"

#include <QDesktopServices>
#include <QJsonObject>
#include <QLabel>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr int shownOutcomes = 3;
constexpr int stageTickMs = 1000;

QString successColour() {
    return QStringLiteral("#7ee787");
}

// A file name may break after its separators, so a long one wraps instead of
// widening the dock.
QString breakable(const QString& text) {
    QString shown;
    shown.reserve(text.size() + text.size() / 4);
    for (const QChar character : text) {
        shown += character;
        if (character == QLatin1Char('_') || character == QLatin1Char('-') ||
            character == QLatin1Char('.')) {
            shown += QChar(0x200B);
        }
    }
    return shown;
}

QString elapsed(std::int64_t ms) {
    const std::int64_t seconds = std::max<std::int64_t>(0, ms / 1000);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

void KestruneDock::buildOutcomes(QVBoxLayout* main) {
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("outcomes"));
    outcomesColumn = new QVBoxLayout(box);
    outcomesColumn->setContentsMargins(0, 0, 0, 0);
    outcomesColumn->setSpacing(2);
    main->addWidget(box);

    stageTimer = new QTimer(this);
    stageTimer->setObjectName(QStringLiteral("stageTimer"));
    stageTimer->setInterval(stageTickMs);
    connect(stageTimer, &QTimer::timeout, this, [this] { showStage(true); });
}

void KestruneDock::addOutcome(const QString& text, OutcomeKind kind, const QString& path) {
    auto* line = new QLabel(outcomesColumn->parentWidget());
    line->setObjectName(QStringLiteral("outcome"));
    line->setWordWrap(true);
    line->setTextFormat(Qt::RichText);
    const QString colour = kind == OutcomeKind::success   ? successColour()
                           : kind == OutcomeKind::failure ? QStringLiteral("#ff6b81")
                                                          : QStringLiteral("#c9cde0");
    // Every text from the helper or the service is escaped; only the link is markup.
    const QString shown = breakable(text).toHtmlEscaped();
    if (path.isEmpty()) {
        line->setText(QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour, shown));
    } else {
        line->setText(
            QStringLiteral("<a href=\"open\" style=\"color:%1\">%2</a>").arg(colour, shown));
        line->setToolTip(path);
        line->setCursor(Qt::PointingHandCursor);
        connect(line, &QLabel::linkActivated, this,
                [path] { (void)QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    }
    line->setProperty("outcomePath", path);
    outcomesColumn->insertWidget(0, line);
    while (outcomesColumn->count() > shownOutcomes) {
        QLayoutItem* oldest = outcomesColumn->takeAt(outcomesColumn->count() - 1);
        delete oldest->widget();
        delete oldest;
    }
}

void KestruneDock::onClipProgress(const QJsonObject& event) {
    const QString kind = event.value(QStringLiteral("event")).toString();
    if (kind == QStringLiteral("log")) {
        // The clip is safe on disk: its upload comes next. (It is flushed
        // beside the upload, whose first percents may already be shown.)
        if (clipStage == QStringLiteral("saving") &&
            event.value(QStringLiteral("message"))
                .toString()
                .startsWith(QStringLiteral("Kestrune: saved"))) {
            clipStage = QStringLiteral("uploading");
            clipStagePercent = -1;
            showStage();
        }
        return;
    }
    if (kind != QStringLiteral("progress")) {
        return;
    }
    const QString stage = event.value(QStringLiteral("stage")).toString();
    if (stage != QStringLiteral("uploading") && stage != QStringLiteral("processing") &&
        stage != QStringLiteral("downloading")) {
        return;
    }
    const bool sameStage = clipStage == stage;
    if (stage == QStringLiteral("processing") && !sameStage) {
        processingSinceMs = pressClock();
    }
    clipStage = stage;
    const double percent = event.value(QStringLiteral("percent")).toDouble(-1);
    clipStagePercent =
        std::isfinite(percent) && percent >= 0 ? static_cast<int>(std::min(percent, 100.0)) : -1;
    // A new percent of the same stage is not a new line in OBS's log.
    showStage(sameStage);
}

void KestruneDock::showStage(bool tick) {
    if (clipStage.isEmpty()) {
        stageTimer->stop();
        return;
    }
    QString text;
    if (clipStage == QStringLiteral("saving")) {
        text = clipSavedText();
    } else if (clipStage == QStringLiteral("uploading")) {
        text = uploadingText(clipStagePercent);
    } else if (clipStage == QStringLiteral("processing")) {
        text = QString::fromUtf8("Making your Short (about 1–3 min)… %1")
                   .arg(elapsed(pressClock() - processingSinceMs));
    } else {
        text = QString::fromUtf8("Downloading your Short…");
    }
    if (clipStage == QStringLiteral("processing")) {
        if (!stageTimer->isActive()) {
            stageTimer->start();
        }
    } else {
        stageTimer->stop();
    }
    // Each stage goes to the log once, not each second counted.
    writeStatus(text, false, !tick);
}

void KestruneDock::endStage() {
    clipStage.clear();
    clipStagePercent = -1;
    stageTimer->stop();
}
