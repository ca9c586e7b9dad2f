#include "runner/helper_runner.hpp"

#include "dock/kestrune_dock.hpp"
#include "runner/helper_platform.hpp"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <memory>

namespace kestrune {
namespace {

// Where a user gets the add-on again.
const char* const downloadPage = "https://kestrune.com/addons";

// What the handlers of one run share; freed with the last of them.
struct RunState {
    QByteArray lineBuffer;
    bool sawEvent = false;
};

QString missingText() {
    return QStringLiteral("Kestrune helper missing. Reinstall from ") +
           QString::fromUtf8(downloadPage);
}

QString failedToStartText() {
    return QStringLiteral(
               "Couldn't start the Kestrune helper (blocked by antivirus?). Reinstall from ") +
           QString::fromUtf8(downloadPage);
}

QString stoppedText(int exitCode) {
    return QStringLiteral("The Kestrune helper stopped unexpectedly (code %1). Details: %2")
        .arg(exitCode)
        .arg(helperLogForUsers());
}

// How long an ending helper gets to finish by itself, then after the kill.
constexpr int endGraceMs = 1500;
constexpr int killWaitMs = 500;

// Hands every complete line that holds a JSON object to `onEvent`; a partial
// last line waits in the buffer for the rest.
void deliverLines(RunState& run, const HelperEvent& onEvent) {
    for (auto end = run.lineBuffer.indexOf('\n'); end >= 0; end = run.lineBuffer.indexOf('\n')) {
        const QByteArray line = run.lineBuffer.left(end).trimmed();
        run.lineBuffer.remove(0, end + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject()) {
            continue;
        }
        run.sawEvent = true;
        if (onEvent) {
            onEvent(document.object());
        }
    }
}

// Queued, so a caller that marks its run as in flight after runHelper returns
// is released after that, never before.
void notRunLater(KestruneDock* dock, HelperNotRun onNotRun) {
    if (onNotRun) {
        QMetaObject::invokeMethod(dock, std::move(onNotRun), Qt::QueuedConnection);
    }
}

} // namespace

void endHelpers(KestruneDock* dock) {
    const QList<QProcess*> processes =
        dock->findChildren<QProcess*>(QString(), Qt::FindDirectChildrenOnly);
    for (QProcess* process : processes) {
        // First, so neither the ending below nor the deletion reaches a handler.
        process->disconnect();
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
        }
    }
    const QDeadlineTimer grace(endGraceMs);
    for (QProcess* process : processes) {
        if (process->state() != QProcess::NotRunning &&
            !process->waitForFinished(static_cast<int>(grace.remainingTime()))) {
            process->kill();
            process->waitForFinished(killWaitMs);
        }
        delete process;
    }
}

QProcess* runHelper(KestruneDock* dock, const QStringList& arguments, HelperEvent onEvent,
                    HelperFinished onFinished, HelperNotRun onNotRun) {
    const QString program = helperPath(dock->host());
    if (!QFileInfo::exists(program)) {
        dock->setStatus(missingText(), true);
        notRunLater(dock, std::move(onNotRun));
        return nullptr;
    }

    QProcess* process = hiddenProcess(dock);
    auto run = std::make_shared<RunState>();

    QObject::connect(process, &QProcess::errorOccurred, dock,
                     [dock, run, onNotRun = std::move(onNotRun)](QProcess::ProcessError error) {
                         // Crashes and the rest end in `finished`, which reports them.
                         if (error != QProcess::FailedToStart) {
                             return;
                         }
                         if (!run->sawEvent) {
                             dock->setStatus(failedToStartText(), true);
                         }
                         notRunLater(dock, onNotRun);
                     });
    QObject::connect(process, &QProcess::readyReadStandardOutput, dock,
                     [process, run, onEvent = std::move(onEvent)] {
                         run->lineBuffer.append(process->readAllStandardOutput());
                         deliverLines(*run, onEvent);
                     });
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), dock,
                     [dock, process, run,
                      onFinished = std::move(onFinished)](int exitCode, QProcess::ExitStatus exit) {
                         if (!run->sawEvent && (exitCode != 0 || exit == QProcess::CrashExit)) {
                             dock->setStatus(stoppedText(exitCode), true);
                         }
                         if (onFinished) {
                             onFinished(exitCode);
                         }
                         process->deleteLater();
                     });

    process->start(program, arguments, QIODevice::ReadWrite);
    return process;
}

} // namespace kestrune
