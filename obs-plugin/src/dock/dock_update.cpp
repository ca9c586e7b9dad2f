// The in-dock update: the periodic check, the verified download through the
// helper, the installer run and the check of the installed version. Every
// step shows on the update button and the status line; every failure leaves
// the button enabled so that the same click retries.
#include "dock/kestrune_dock.hpp"
#include "runner/helper_runner.hpp"
#include "update/installed_version.hpp"

#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonValue>
#include <QProcess>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace {

constexpr std::int64_t installerLimitMs = 15 * 60 * 1000;
// Release notes come from the service; a tool tip has no use for more.
constexpr qsizetype notesLimit = 4000;

// The five state values below are stored in updateState, compared as text and sent out with
// updateStateChanged, so changing a string also changes what receivers of that signal see.
QString available() {
    return QStringLiteral("available");
}
QString downloading() {
    return QStringLiteral("downloading");
}
QString installing() {
    return QStringLiteral("installing");
}
QString done() {
    return QStringLiteral("done");
}
// The value is "error", not the function's name.
QString failed() {
    return QStringLiteral("error");
}

QString offerText(const QString& version) {
    return QString::fromUtf8("Update available v%1 — Update now").arg(version);
}
QString elsewhereText(const QString& version, bool linked) {
    // The dock's installer is a Windows program; elsewhere the user installs
    // the new version the way they installed this one.
    return linked ? QString::fromUtf8("Update available v%1 — open the download link (install it "
                                      "the way you installed Kestrune)")
                        .arg(version)
                  : QString::fromUtf8("Update available v%1 — install it the way you installed "
                                      "Kestrune")
                        .arg(version);
}
QString downloadingText(const QString& version, int percent) {
    // Both at once, so a version text cannot fill the percent's place.
    return QString::fromUtf8("Downloading v%1… %2%").arg(version, QString::number(percent));
}
QString installingText(const QString& version) {
    return QString::fromUtf8("Installing v%1… (approve the Windows prompt)").arg(version);
}
QString installedText(const QString& version) {
    return QStringLiteral("Update installed (v%1). Restart OBS to finish.").arg(version);
}
QString helperErrorText(const QString& error) {
    // The helper's own update sentences already say what happened.
    return error.startsWith(QLatin1String("Update"))
               ? error + QStringLiteral(" Retry update")
               : QStringLiteral("Update failed: ") + error + QStringLiteral(" Retry update");
}

// A tool tip reads its text as rich text when it looks like markup; as a
// paragraph of escaped text it always shows exactly what it was given.
QString plainToolTip(const QString& text) {
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

// A missing key and a value of another type both read as empty, so callers need to test only for
// that.
QString text(const QJsonObject& event, const char* key) {
    const QJsonValue value = event.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Only a web page opens from the offer: the address comes from the service.
QString webPage(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
               ? url.toString(QUrl::FullyEncoded)
               : QString();
}

// The fraction is dropped and the range held: 42.9 gives 42, 250 gives 100, -5 gives 0, and a
// value that is not a number gives 0. Clamping comes before the cast because converting an
// out-of-range double to int is undefined.
int wholePercent(const QJsonValue& value) {
    const double percent = value.toDouble(0);
    return std::isfinite(percent) ? static_cast<int>(std::clamp(percent, 0.0, 100.0)) : 0;
}

} // namespace

// Takes ownership of the launcher. Both must be set before runInstaller, and swapped only while no
// installer is being watched: installerProcess has to be queried and released through the launcher
// that started it.
void KestruneDock::useInstallerPlatform(std::unique_ptr<kestrune::InstallerLauncher> launcher,
                                        kestrune::MonotonicClock clock) {
    installerLauncher = std::move(launcher);
    installerClock = std::move(clock);
}

// The one path that changes state, button and status line together. The tool tip becomes the
// status text, replacing any release notes offerUpdate put there.
void KestruneDock::setUpdateState(const QString& state, const QString& text) {
    updateState = state;
    const bool error = state == failed();
    setUpdateButtonStyle(error);
    updateBtn->setText(text);
    updateBtn->setToolTip(plainToolTip(text));
    updateBtn->show();
    // Clickable only when a click can start a run; installUpdate ignores the others anyway.
    updateBtn->setEnabled(state == available() || error);
    setStatus(text, error);
    // Emitted last, so a receiver that looks at the dock finds the button and status already
    // updated.
    emit updateStateChanged(state, text);
}

// A finished update counts as under way: the new version waits for an OBS restart, and until then
// neither another check nor a click should start over.
bool KestruneDock::updateUnderWay() const {
    return updateState == downloading() || updateState == installing() || updateState == done();
}

void KestruneDock::checkUpdate() {
    // A missing helper is reported by the other runs; a check stays quiet.
    if (!QFileInfo::exists(kestrune::helperPath(obsHost)) || updateUnderWay()) {
        return;
    }
    updateChecks.request();
}

void KestruneDock::startUpdateCheck(std::function<void()> ended) {
    (void)kestrune::runHelper(
        this, {QStringLiteral("--check-update")},
        [this](const QJsonObject& event) { offerUpdate(event); }, [ended](int) { ended(); }, ended);
}

bool KestruneDock::installsHere() const {
    return installerLauncher->canInstall() ||
           !qEnvironmentVariable("KESTRUNE_UPDATE_RUNNER").isEmpty();
}

void KestruneDock::offerUpdate(const QJsonObject& event) {
    if (text(event, "event") != QLatin1String("update")) {
        return;
    }
    const QJsonValue newer = event.value(QLatin1String("update"));
    if (!newer.toBool(false)) {
        // A check that finds no newer version clears a failed update's button.
        if (newer.isBool() && updateState == failed()) {
            updateState.clear();
            setUpdateButtonStyle(false);
            updateBtn->hide();
            emit updateStateChanged(updateState, QString());
        }
        return;
    }
    // A check that answers after the button was clicked must not turn a
    // running download back into an offer.
    if (updateUnderWay()) {
        return;
    }
    latestVersion = text(event, "latest");
    updatePage = webPage(text(event, "url"));
    updateBtn->setToolTip(plainToolTip(text(event, "notes").left(notesLimit)));
    updateState = available();
    setUpdateButtonStyle(false);
    updateBtn->setText(installsHere() ? offerText(latestVersion)
                                      : elsewhereText(latestVersion, !updatePage.isEmpty()));
    updateBtn->setEnabled(true);
    updateBtn->show();
    emit updateStateChanged(updateState, updateBtn->text());
}

void KestruneDock::installUpdate() {
    if (updateUnderWay()) {
        return;
    }
    if (!installsHere()) {
        // Nothing to download here: the page tells where the new version is.
        if (!updatePage.isEmpty()) {
            (void)QDesktopServices::openUrl(QUrl(updatePage, QUrl::StrictMode));
        }
        return;
    }
    setUpdateState(downloading(), downloadingText(latestVersion, 0));
    // Shared by this run's callbacks only: once an event has decided the
    // outcome, the helper's exit code says nothing more.
    auto settled = std::make_shared<bool>(false);
    const bool started =
        kestrune::runHelper(
            this, {QStringLiteral("--download-update")},
            [this, settled](const QJsonObject& event) { onDownloadEvent(event, *settled); },
            [this, settled](int exitCode) {
                if (!*settled && updateState == downloading()) {
                    setUpdateState(
                        failed(),
                        QStringLiteral("Update failed: the helper stopped (code %1). Retry update")
                            .arg(exitCode));
                }
            },
            [this, settled] {
                if (!*settled && updateState == downloading()) {
                    setUpdateState(failed(),
                                   QStringLiteral("Update failed: couldn't start the Kestrune "
                                                  "helper. Retry update"));
                }
            }) != nullptr;
    if (!started) {
        *settled = true;
        setUpdateState(failed(), QStringLiteral("Update failed: the Kestrune helper is missing. "
                                                "Retry update"));
    }
}

// The reference points at the flag shared with the exit callbacks of installUpdate, so setting it
// here silences them.
void KestruneDock::onDownloadEvent(const QJsonObject& event, bool& settled) {
    // Whatever the helper prints after the outcome cannot change it.
    if (settled) {
        return;
    }
    const QString name = text(event, "event");
    if (name == QLatin1String("progress")) {
        // Progress of any other phase leaves the shown percentage as it is.
        if (text(event, "phase") == QLatin1String("download")) {
            setUpdateState(downloading(),
                           downloadingText(latestVersion,
                                           wholePercent(event.value(QLatin1String("percent")))));
        }
    } else if (name == QLatin1String("downloaded")) {
        // Set before the installer starts, as the helper's own exit is still to come and must not
        // be judged as a failed download.
        settled = true;
        const QString latest = text(event, "latest");
        // Without a version in the event the offered one stands; installerFinished compares the
        // installed version with it.
        if (!latest.isEmpty()) {
            latestVersion = latest;
        }
        runInstaller(text(event, "path"));
    } else if (name == QLatin1String("update")) {
        // A true value only confirms the update, so the run goes on; false ends it.
        if (!event.value(QLatin1String("update")).toBool(false)) {
            settled = true;
            setUpdateState(failed(),
                           QStringLiteral("No newer version is available any more. Retry update"));
        }
    } else if (name == QLatin1String("error")) {
        settled = true;
        setUpdateState(failed(), helperErrorText(text(event, "error")));
    }
}

void KestruneDock::runInstaller(QString path) {
    setUpdateState(installing(), installingText(latestVersion));
    // Taken before the launch, so the time limit includes whatever time startElevated takes. Only
    // pollInstaller reads it; a run through startInstallerRunner has no such limit.
    installerStartedMs = installerClock();
    // When set, this variable names a program that is run with the installer path as its only
    // argument, in place of the elevated start.
    const QString runner = qEnvironmentVariable("KESTRUNE_UPDATE_RUNNER");
    if (runner.isEmpty()) {
        startElevatedInstaller(path);
    } else {
        startInstallerRunner(runner, path);
    }
}

// Only a started installer leaves a process to watch, which pollInstaller then owns and releases.
// The other outcomes end in the error state, ready for a retry.
void KestruneDock::startElevatedInstaller(const QString& installer) {
    using Outcome = kestrune::InstallerStart::Outcome;
    const kestrune::InstallerStart start = installerLauncher->startElevated(installer);
    switch (start.outcome) {
    case Outcome::started:
        // Stored before the timer starts, because pollInstaller stops the timer when it finds no
        // process.
        installerProcess = start.process;
        installerPollTimer->start();
        return;
    case Outcome::declined:
        setUpdateState(failed(), QStringLiteral("Update cancelled: the Windows admin prompt was "
                                                "declined. Retry update"));
        return;
    case Outcome::failed:
        setUpdateState(failed(), QStringLiteral("Update failed: couldn't start the installer "
                                                "(error %1). Retry update")
                                     .arg(static_cast<qulonglong>(start.error)));
        return;
    case Outcome::unsupported:
        setUpdateState(failed(), QStringLiteral("Update failed: installing updates from the dock "
                                                "needs Windows. Retry update"));
        return;
    }
}

// Needs no polling: the process signals its own end, and installerFinished judges it just like an
// elevated run.
void KestruneDock::startInstallerRunner(const QString& runner, const QString& installer) {
    QProcess* process = kestrune::hiddenProcess(this);
    // Nobody reads what it prints; left in the pipe it would only pile up.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // A weak reference, so a pending callback doesn't prolong updateLifetime; once that is gone
    // the callbacks return before touching any member.
    const std::weak_ptr<const bool> alive = updateLifetime;
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this, process, alive](int exitCode, QProcess::ExitStatus exitStatus) {
                if (alive.expired()) {
                    return;
                }
                process->deleteLater();
                // After a crash the exit code means nothing, so -1 stands in and takes the failure
                // path.
                installerFinished(exitStatus == QProcess::CrashExit ? -1 : exitCode);
            });
    // A process that fails to start never emits finished, so this is the only place that can
    // report it and free the object.
    connect(process, &QProcess::errorOccurred, this,
            [this, process, alive](QProcess::ProcessError error) {
                // A crash ends in `finished` too, which judges it.
                if (alive.expired() || error != QProcess::FailedToStart) {
                    return;
                }
                process->deleteLater();
                setUpdateState(failed(), QStringLiteral("Update failed: couldn't start the "
                                                        "installer. Retry update"));
            });
    process->start(runner, {installer}, QIODevice::ReadWrite);
}

void KestruneDock::pollInstaller() {
    if (installerProcess == nullptr) {
        installerPollTimer->stop();
        return;
    }
    // An empty result means the installer is still running. The code is read before the handle is
    // released, and all watching is cleared before installerFinished, whose error state lets the
    // user start a new run.
    if (const std::optional<int> exitCode = installerLauncher->exitCode(installerProcess)) {
        installerLauncher->release(installerProcess);
        installerProcess = nullptr;
        installerPollTimer->stop();
        installerFinished(*exitCode);
        return;
    }
    // Checked after the exit code, so an installer that has ended is judged by its result even
    // past the limit. With a start at 10000 ms, watching stops once the clock passes 910000.
    if (installerClock() - installerStartedMs > installerLimitMs) {
        // Only the watching ends; the installer may still finish on its own.
        installerPollTimer->stop();
        installerLauncher->release(installerProcess);
        installerProcess = nullptr;
        setUpdateState(failed(), QStringLiteral("Update failed: the installer didn't finish "
                                                "within 15 minutes. Retry update"));
    }
}

// Both ways of running the installer end here. Exit code 0 alone is not taken as success when the
// installed version can be read and differs.
void KestruneDock::installerFinished(int exitCode) {
    if (exitCode != 0) {
        setUpdateState(failed(), QStringLiteral("Update failed: the installer exited with code "
                                                "%1. Nothing changed until it succeeds. Retry "
                                                "update")
                                     .arg(exitCode));
        return;
    }
    const QString installed = kestrune::installedVersion(obsHost);
    // If either version is unknown the exit code decides. The comparison is plain text, so 1.4 and
    // 1.4.0 count as different.
    if (!installed.isEmpty() && !latestVersion.isEmpty() && installed != latestVersion) {
        setUpdateState(failed(), QStringLiteral("Update failed: the installer finished but v%1 is "
                                                "still installed. Retry update")
                                     .arg(installed));
        return;
    }
    setUpdateState(done(), installedText(latestVersion));
}
