// Parked clips finish by themselves: while linked, the dock runs the helper's
// "--retry" every few minutes, soon after a clip was parked while clips
// wait, and as soon as the service answers again after being offline. Each
// clip that finishes is told like a new one.
#include "dock/kestrune_dock.hpp"
#include "runner/helper_runner.hpp"

#include <QJsonArray>
#include <QTimer>

void KestruneDock::retryParked() {
    retryRuns.request();
}

void KestruneDock::startRetryRun(std::function<void()> ended) {
    // While live, "after the stream" sends nothing until the stream stops.
    const std::optional<QStringList> live = liveRetryArguments();
    if (!linked || !live) {
        ended();
        return;
    }
    (void)kestrune::runHelper(
        this, QStringList{QStringLiteral("--retry")} << *live,
        [this](const QJsonObject& event) { onRetryEvent(event); }, [ended](int) { ended(); },
        ended);
}

void KestruneDock::onRetryEvent(const QJsonObject& event) {
    if (event.value(QStringLiteral("event")).toString() != QStringLiteral("retried")) {
        return;
    }
    bool finished = false;
    for (const QJsonValue& result : event.value(QStringLiteral("results")).toArray()) {
        const QJsonObject outcome = result.toObject();
        // A clip parked again says nothing new; the others are told as they end.
        if (outcome.value(QStringLiteral("event")).toString() != QStringLiteral("pending")) {
            onClipEvent(outcome);
            finished = true;
        }
    }
    if (finished) {
        refreshRecent();
    }
    if (event.value(QStringLiteral("waiting")).toInt() > 0) {
        retrySoon();
    }
}

void KestruneDock::retrySoon() {
    retrySoonTimer->start(retrySoonMs);
}

void KestruneDock::setRetryIntervals(int soonMs, int steadyMs) {
    retrySoonMs = soonMs;
    retryTimer->start(steadyMs);
}

void KestruneDock::startRetryTimers() {
    retrySoonTimer = new QTimer(this);
    retrySoonTimer->setObjectName(QStringLiteral("retrySoonTimer"));
    retrySoonTimer->setSingleShot(true);
    connect(retrySoonTimer, &QTimer::timeout, this, &KestruneDock::retryParked);
    retryTimer = new QTimer(this);
    retryTimer->setObjectName(QStringLiteral("retryTimer"));
    connect(retryTimer, &QTimer::timeout, this, &KestruneDock::retryParked);
    retryTimer->start(retrySteadyMs);
}
