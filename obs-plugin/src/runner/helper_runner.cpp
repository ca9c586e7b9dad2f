#include "runner/helper_runner.hpp"

#include "dock/kestrune_dock.hpp"
#include "runner/event_lines.hpp"
#include "runner/helper_deadline.hpp"
#include "runner/helper_platform.hpp"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace kestrune {
namespace {

// Where a user gets the add-on again.
const char* const downloadPage = "https://kestrune.com/addons";

// One line may hold this much; no real event comes near it.
constexpr EventLines::Size lineLimit = 1024 * 1024;
// Output a run may have waiting, unread, before its helper counts as broken:
// it prints faster than OBS takes it in.
constexpr qint64 backlogLimit = 4 * 1024 * 1024;
// What one turn of OBS's event loop hands over at most, so that its UI runs
// between the turns whatever the helper prints.
constexpr int linesPerTurn = 64;
constexpr qint64 readPerTurn = 256 * 1024;
constexpr qint64 turnBudgetMs = 20;

// What the handlers of one run share; freed with the last of them.
struct RunState {
    EventLines lines{lineLimit};
    bool sawEvent = false;
    // Ended by the runner (an overlong line, a flood, its deadline): it is
    // reported like a crash whatever it printed before.
    bool broken = false;
    bool turnQueued = false;
    bool told = false;
    // Set once the process has ended; told when the last line is handed over.
    std::optional<std::pair<int, QProcess::ExitStatus>> ended;
    HelperEvent onEvent;
    HelperFinished onFinished;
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

// Delivers a line that holds a JSON object; anything else is dropped.
void deliver(RunState& run, const QByteArray& line) {
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed());
    if (!document.isObject()) {
        return;
    }
    run.sawEvent = true;
    if (run.onEvent) {
        run.onEvent(document.object());
    }
}

// Stops listening to a helper that cannot be trusted any more and ends it:
// asked first, killed if it does not go. Its end is reported like a crash.
void endBroken(QProcess* process, RunState& run) {
    run.broken = true;
    process->closeReadChannel(QProcess::StandardOutput);
    if (process->state() == QProcess::NotRunning) {
        return;
    }
    process->terminate();
    QTimer::singleShot(endGraceMs, process, [process] {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
        }
    });
}

void finish(KestruneDock* dock, QProcess* process, RunState& run) {
    if (run.told) {
        return;
    }
    run.told = true;
    const auto [exitCode, exitStatus] = *run.ended;
    if (run.broken || (!run.sawEvent && (exitCode != 0 || exitStatus == QProcess::CrashExit))) {
        dock->setStatus(stoppedText(exitCode), true);
    }
    if (run.onFinished) {
        run.onFinished(exitCode);
    }
    process->deleteLater();
}

// One turn's share of the output: a bounded batch of lines, then the rest in
// a later turn. Once the process has ended and every line is handed over,
// the run is finished.
void takeOutput(KestruneDock* dock, QProcess* process, const std::shared_ptr<RunState>& run) {
    // A helper that has ended already is told at once; one still running
    // when it is told after its `finished`.
    const auto breakRun = [&] {
        endBroken(process, *run);
        if (run->ended) {
            finish(dock, process, *run);
        }
    };
    if (run->broken) {
        if (run->ended) {
            finish(dock, process, *run);
        }
        return;
    }
    if (process->bytesAvailable() > backlogLimit) {
        breakRun();
        return;
    }
    QElapsedTimer turn;
    turn.start();
    qint64 read = 0;
    int taken = 0;
    QByteArray line;
    for (;;) {
        if (taken >= linesPerTurn || read >= readPerTurn || turn.elapsed() >= turnBudgetMs) {
            break;
        }
        const EventLines::Next next = run->lines.next(line);
        if (next == EventLines::Next::overlong) {
            breakRun();
            return;
        }
        if (next == EventLines::Next::line) {
            ++taken;
            deliver(*run, line);
            continue;
        }
        if (process->bytesAvailable() == 0) {
            break;
        }
        // Never more than the pending line may still hold, plus one byte
        // to see it is overlong.
        const QByteArray bytes =
            process->read(std::min<qint64>(readPerTurn - read, run->lines.room()));
        read += bytes.size();
        run->lines.append(bytes);
    }
    const bool more = run->lines.unsearched() || process->bytesAvailable() > 0;
    if (more) {
        if (!run->turnQueued) {
            run->turnQueued = true;
            QMetaObject::invokeMethod(
                process,
                [dock, process, run] {
                    run->turnQueued = false;
                    takeOutput(dock, process, run);
                },
                Qt::QueuedConnection);
        }
        return;
    }
    if (run->ended) {
        finish(dock, process, *run);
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
    // Nobody reads it; kept in a pipe, whatever the helper wrote there would
    // pile up in OBS's memory.
    process->setStandardErrorFile(QProcess::nullDevice());
    auto run = std::make_shared<RunState>();
    run->onEvent = std::move(onEvent);
    run->onFinished = std::move(onFinished);

    QObject::connect(
        process, &QProcess::errorOccurred, dock,
        [dock, process, run, onNotRun = std::move(onNotRun)](QProcess::ProcessError error) {
            // Crashes and the rest end in `finished`, which reports them.
            if (error != QProcess::FailedToStart) {
                return;
            }
            if (!run->sawEvent) {
                dock->setStatus(failedToStartText(), true);
            }
            notRunLater(dock, onNotRun);
            // It never reaches `finished`: without this, a dock that polls a
            // blocked helper would keep one dead process object per try.
            process->deleteLater();
        });
    QObject::connect(process, &QProcess::readyReadStandardOutput, dock, [dock, process, run] {
        // A queued turn takes this output too, in its order.
        if (!run->turnQueued) {
            takeOutput(dock, process, run);
        }
    });
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), dock,
                     [dock, process, run](int exitCode, QProcess::ExitStatus exitStatus) {
                         run->ended = std::make_pair(exitCode, exitStatus);
                         if (!run->turnQueued) {
                             takeOutput(dock, process, run);
                         }
                     });

    const auto deadline = std::min(helperDeadline(arguments), dock->helperDeadlineCap());
    QTimer::singleShot(deadline, process, [process, run] {
        if (process->state() != QProcess::NotRunning && !run->broken) {
            endBroken(process, *run);
        }
    });

    process->start(program, arguments, QIODevice::ReadWrite);
    return process;
}

} // namespace kestrune
