// The helper runner against small shell scripts standing in for the helper:
// line splitting, what reaches the caller, and the three messages.
#include "dock/kestrune_dock.hpp"
#include "resident_memory.hpp"
#include "runner/helper_platform.hpp"
#include "runner/helper_runner.hpp"
#include "stand_in_host.hpp"
#include "ui_ticks.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace {

using kestrune::runHelper;
using kestrune::testing::residentKiB;
using kestrune::testing::StandInHost;
using kestrune::testing::UiTicks;
using namespace std::chrono_literals;

// Expected when runHelper returns no process at all. The tests compare the whole label, so a
// change of wording in the dock has to be made here too.
const QString missingText =
    QStringLiteral("Kestrune helper missing. Reinstall from https://kestrune.com/addons");
// Expected when a process object was created but QProcess reported FailedToStart.
const QString notStartedText =
    QStringLiteral("Couldn't start the Kestrune helper (blocked by antivirus?). Reinstall from "
                   "https://kestrune.com/addons");
// Builds the full message for one exit code. With XDG_CONFIG_HOME set to /x and code 3 it ends in
// "(code 3). Details: /x/Kestrune/logs/helper.log".
QString stoppedText(int code) {
    // Where the helper itself writes its log on Linux.
    const QByteArray configured = qgetenv("XDG_CONFIG_HOME");
    // qgetenv gives an empty array for an unset variable as well as an empty one, so both fall
    // back to .config in the home folder.
    const QString base = configured.isEmpty() ? QDir::homePath() + QStringLiteral("/.config")
                                              : QString::fromLocal8Bit(configured);
    // The code is filled in first and the path last, so a percent sign in the path is not taken
    // for a placeholder of the code.
    return QStringLiteral("The Kestrune helper stopped unexpectedly (code %1). Details: %2")
        .arg(code)
        .arg(base + QStringLiteral("/Kestrune/logs/helper.log"));
}

class HelperRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        helper = folder.filePath(QStringLiteral("helper.sh"));
        // Set before the dock is built, so the runs its own timers start meet this path too. The
        // file does not exist until a test calls writeHelper.
        qputenv("KESTRUNE_HELPER", helper.toUtf8());
        dock = std::make_unique<KestruneDock>(host);
        // The label belongs to the dock, so this pointer is valid only until the dock is
        // destroyed.
        status = dock->findChild<QLabel*>(QStringLiteral("status"));
    }

    // The dock's own timers run the helper with "--status" too; the script
    // stays silent for those runs.
    void writeHelper(const QString& body, bool executable = true) {
        // WriteOnly truncates, so in the table tests each case replaces the script of the one
        // before.
        QFile file(helper);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArrayLiteral("#!/bin/sh\n[ \"$1\" = --status ] && exit 0\n") +
                   body.toUtf8() + '\n');
        // Closing flushes the text and must come before the run: Linux refuses to execute a file
        // that is still open for writing.
        file.close();
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable) {
            permissions |= QFile::ExeOwner;
        }
        // Sets the whole permission set rather than adding to it, so passing executable as false
        // also takes away the bit an earlier script had.
        file.setPermissions(permissions);
    }

    // The fields together tell how a run went: started false means runHelper returned null,
    // started true without an exit code means the finish handler never ran, and an exit code means
    // it did.
    struct Outcome {
        QStringList events; // the "event" of each delivered object
        std::optional<int> exitCode;
        bool started = false;
    };

    // Runs the helper once and waits until it has ended or failed to start.
    Outcome run() {
        Outcome outcome;
        QEventLoop loop;
        // The handlers hold references to locals of this function, which stay alive while
        // loop.exec() below delivers the events and the ending.
        QProcess* process = runHelper(
            dock.get(), {QStringLiteral("--case")},
            [&outcome](const QJsonObject& event) {
                // An object without an "event" key still adds an entry, the empty string, so {}
                // shows up as one event.
                outcome.events << event.value(QStringLiteral("event")).toString();
            },
            [&outcome, &loop](int code) {
                outcome.exitCode = code;
                loop.quit();
            });
        // With no process nothing would quit the loop but the guard, so this returns before
        // waiting.
        if (process == nullptr) {
            return outcome;
        }
        outcome.started = true;
        // QProcess emits no finished signal after FailedToStart, so the loop has to be ended here.
        // Other errors, such as a crash, are followed by finished and must not cut the wait short.
        // The loop as context object drops the connection when it is destroyed.
        QObject::connect(process, &QProcess::errorOccurred, &loop, [&loop](auto error) {
            if (error == QProcess::FailedToStart) {
                loop.quit();
            }
        });
        // Only a guard against a hang; no case comes near it.
        QTimer::singleShot(20000, &loop, [&loop] { loop.exit(1); });
        // quit() makes exec return 0 and the guard makes it return 1, which is how a hang is told
        // from an ending.
        EXPECT_EQ(loop.exec(), 0) << "the helper run did not end";
        return outcome;
    }

    // Members are destroyed in reverse order, so the dock goes before the host it was built with
    // and before the folder holding its script.
    QTemporaryDir folder;
    QString helper;
    StandInHost host;
    std::unique_ptr<KestruneDock> dock;
    QLabel* status = nullptr;
};

// Each row pairs a script with the events, exit code and label it must give. The stopped message
// is expected only for a nonzero exit with no object delivered: exit 3 after plain text shows it,
// exit 3 after {} does not.
TEST_F(HelperRunner, SplitsLinesAndReportsEndings) {
    const QString untouched = QString::fromUtf8("Starting…");
    const struct {
        const char* name;
        const char* script;
        QStringList events;
        int exitCode;
        QString statusText;
    } cases[] = {
        {"line ended by CR LF", R"(printf '{"event":"one"}\r\n')", {"one"}, 0, untouched},
        {"two lines in one write keep their order",
         R"(printf '{"event":"a"}\n{"event":"b"}\n')",
         {"a", "b"},
         0,
         untouched},
        {"a line split over two writes comes once",
         R"(printf '{"event":"sp'; sleep 0.3; printf 'lit"}\n')",
         {"split"},
         0,
         untouched},
        {"a last line without newline is never delivered",
         R"(printf '{"event":"a"}\n{"event":"tail"}')",
         {"a"},
         0,
         untouched},
        {"arrays, text, blanks and bare values are no events",
         R"(printf '[{"event":"x"}]\nhello\n\n  \n42\n"s"\n'; exit 3)",
         {},
         3,
         stoppedText(3)},
        {"an empty object is an event", R"(printf '{}\n'; exit 3)", {""}, 3, untouched},
        {"an error event speaks for itself",
         R"(printf '{"event":"error","error":"Nope."}\n'; exit 1)",
         {"error"},
         1,
         untouched},
        {"silent success", "exit 0", {}, 0, untouched},
        {"silent failure 1", "exit 1", {}, 1, stoppedText(1)},
        {"silent failure 3", "exit 3", {}, 3, stoppedText(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one dock, so the label is reset; otherwise a message from an earlier row
        // could pass for this one's.
        dock->setStatus(untouched, false);
        writeHelper(QString::fromUtf8(c.script));
        const Outcome outcome = run();
        ASSERT_TRUE(outcome.started);
        EXPECT_EQ(outcome.events, c.events);
        // An empty optional is never equal to an int, so this also fails when the finish handler
        // did not run.
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_EQ(status->text(), c.statusText);
        EXPECT_EQ(status->styleSheet(),
                  c.statusText == untouched ? "color:#8a90a6" : "color:#ff6b81");
    }
}

TEST_F(HelperRunner, ACrashWithoutOutputIsReported) {
    // $$ is the shell's own process id, so the script dies by a signal instead of returning an
    // exit status.
    writeHelper(QStringLiteral("kill -SEGV $$"));
    const Outcome outcome = run();
    ASSERT_TRUE(outcome.exitCode.has_value());
    // The code reported for a crash is not fixed here; what counts is that the message carries the
    // number the finish handler received.
    EXPECT_EQ(status->text(), stoppedText(*outcome.exitCode));
}

TEST_F(HelperRunner, ACrashAfterAnEventIsLeftToTheCaller) {
    writeHelper(QStringLiteral(R"(printf '{"event":"log"}\n'; kill -SEGV $$)"));
    const Outcome outcome = run();
    EXPECT_EQ(outcome.events, QStringList{"log"});
    EXPECT_TRUE(outcome.exitCode.has_value());
    // No setStatus call came before, so this is the text a new dock starts with.
    EXPECT_EQ(status->text(), QString::fromUtf8("Starting…"));
}

TEST_F(HelperRunner, AHelperThatCannotStartIsNamedAndNeverFinishes) {
    writeHelper(QStringLiteral("exit 0"), false);
    const Outcome outcome = run();
    // The file exists but lacks the executable bit, so runHelper still returns a process and the
    // failure only shows up when it starts.
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(status->text(), notStartedText);
    EXPECT_EQ(status->styleSheet(), "color:#ff6b81");
    // One more pass through the event loop, so that a late finish call or event would be seen by
    // the checks below.
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome.exitCode.has_value());
    EXPECT_TRUE(outcome.events.isEmpty());
}

TEST_F(HelperRunner, AMissingHelperStartsNothing) {
    qputenv("KESTRUNE_HELPER", folder.filePath(QStringLiteral("absent")).toUtf8());
    // A bundled helper is not tried once KESTRUNE_HELPER names a file.
    writeHelper(QStringLiteral("exit 0"));
    // Offers a runnable helper through the host, so a fallback to it would show up as a started
    // run.
    host.dataFiles[kestrune::bundledHelperFile()] = helper;
    const Outcome outcome = run();
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(status->text(), missingText);
    EXPECT_EQ(status->styleSheet(), "color:#ff6b81");
    EXPECT_TRUE(dock->findChildren<QProcess*>().isEmpty());
}

TEST_F(HelperRunner, TheProcessIsDisposedOfAfterItEnds) {
    writeHelper(QStringLiteral("exit 0"));
    (void)run();
    // Objects passed to deleteLater wait for a DeferredDelete event. No event loop is running
    // after run(), so those events are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dock->findChildren<QProcess*>().isEmpty());
}

// A run that never starts tells its caller once, after runHelper returned,
// so the caller can release what it marked as running.
TEST_F(HelperRunner, ARunThatNeverStartsIsReportedOnce) {
    // Exactly one of the two handlers is expected in each row: the not-run handler once and finish
    // never, or the reverse.
    const struct {
        const char* name;
        bool present;
        bool executable;
        int notRunCalls;
    } cases[] = {
        {"missing helper", false, false, 1},
        {"helper that is not executable", true, false, 1},
        {"helper that runs", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(helper);
        if (c.present) {
            writeHelper(QStringLiteral("exit 0"), c.executable);
        }
        int notRun = 0;
        int finished = 0;
        // Turns true only after runHelper is back, so a handler that still reads false was called
        // from inside it.
        bool returned = false;
        QProcess* process = runHelper(
            dock.get(), {QStringLiteral("--case")}, {}, [&finished](int) { ++finished; },
            [&notRun, &returned] {
                EXPECT_TRUE(returned) << "called before runHelper returned";
                ++notRun;
            });
        returned = true;
        // Only a missing file gives null; a file that is not executable still gives a process.
        EXPECT_EQ(process != nullptr, c.present);
        QEventLoop loop;
        // Waits the full second instead of quitting at the first call, so a second call would be
        // counted.
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(notRun, c.notRunCalls);
        EXPECT_EQ(finished, c.notRunCalls == 0 ? 1 : 0);
    }
}

// OBS destroys the dock with its main window, also while helpers run: none of
// their handlers may run then, and no helper may outlive the dock.
TEST_F(HelperRunner, DestroyingTheDockEndsRunningHelpersSilently) {
    // exec replaces the shell with sleep, so the process id read below is that of the long-running
    // program itself.
    writeHelper(QStringLiteral("printf '{\"event\":\"log\"}\\n'; exec sleep 60"));
    int handlerCalls = 0;
    QProcess* process = runHelper(
        dock.get(), {QStringLiteral("--case")},
        [&handlerCalls](const QJsonObject&) { ++handlerCalls; },
        [&handlerCalls](int) { ++handlerCalls; }, [&handlerCalls] { ++handlerCalls; });
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(process->waitForReadyRead(10000));
    const int delivered = handlerCalls;
    // Read while the process object still exists; the pointer must not be used once the dock is
    // reset.
    const qint64 pid = process->processId();
    ASSERT_GT(pid, 0);

    dock.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // readyRead may or may not have been handled before; nothing after.
    EXPECT_LE(delivered, 1);
    EXPECT_EQ(handlerCalls, delivered);
    // Gone and reaped: no such process any more.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    // Signal 0 only asks whether the process exists. One that had ended but was not yet reaped
    // would still be found, so ESRCH shows both.
    EXPECT_EQ(errno, ESRCH);
}

// A helper that can no longer be trusted is ended and reported like a crash,
// whatever it printed before; OBS's UI answers and its memory stays put all
// the while. Only the rows that never exit reach their deadline.
TEST_F(HelperRunner, ABrokenHelperIsEndedAndReportedLikeACrash) {
    const struct {
        const char* name;
        const char* script;
        // A cap of 60 s lies beyond the 20 s guard in run(), so those rows cannot pass by waiting
        // it out. 1 MiB is 1048576 bytes, so the row with 1048600 is over by just 24.
        std::chrono::milliseconds deadline;
    } cases[] = {
        {"a line over 1 MiB", "head -c 2000000 /dev/zero | tr '\\0' a; echo; exec sleep 60", 60s},
        {"a line over 1 MiB as the helper's last words",
         "head -c 1048600 /dev/zero | tr '\\0' a; echo", 60s},
        {"a line that never ends", "exec tr '\\0' a </dev/zero", 60s},
        {"a flood of events", R"(exec yes '{"event":"status","linked":true}')", 60s},
        {"a flood on standard error", "exec yes error >&2", 1s},
        {"a helper that never exits", "exec sleep 60", 1s},
        {"one that will not end when asked", "trap '' TERM; exec sleep 60", 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dock->capHelperDeadlines(c.deadline);
        dock->setStatus(QStringLiteral("before"), false);
        // Every script delivers an event first, yet the stopped message is still expected, unlike
        // after a plain crash that follows an event.
        writeHelper(QStringLiteral(R"(printf '{"event":"log"}\n'; )") +
                    QString::fromUtf8(c.script));
        // Measured anew for each row, so growth from earlier rows is not counted against this one.
        const long residentBefore = residentKiB();
        const UiTicks ticks;
        const Outcome outcome = run();
        ASSERT_TRUE(outcome.exitCode.has_value());
        // value(0) gives an empty string for an empty list, so a lost event fails the comparison
        // instead of reading out of range. The flood rows may deliver many more.
        EXPECT_EQ(outcome.events.value(0), QStringLiteral("log"));
        EXPECT_EQ(status->text(), stoppedText(*outcome.exitCode));
        EXPECT_EQ(status->styleSheet(), "color:#ff6b81");
        // Bounds far above what the runner allows, far below the unguarded.
        EXPECT_LT(ticks.longestGapMs(), 750);
        // Both readings are in KiB, so the bound is 64 MiB.
        EXPECT_LT(residentKiB() - residentBefore, 64 * 1024);
    }
}

TEST(HelperPath, FirstMatchWins) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString bundled = folder.filePath(QStringLiteral("Kestrune"));
    QFile file(bundled);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file stays empty: opening it created it, and these rows need only its existence.
    file.close();

    const struct {
        const char* name;
        std::optional<QByteArray> helperVariable; // nullopt: unset
        QString dataFile;                         // what libobs finds
        std::optional<QByteArray> localAppData;
        QString expected;
    } cases[] = {
        {"override wins, unchecked", QByteArray("/no/such/helper"), bundled, QByteArray("/la"),
         QStringLiteral("/no/such/helper")},
        {"empty override is ignored", QByteArray(""), bundled, QByteArray("/la"), bundled},
        {"bundled helper when it exists", std::nullopt, bundled, QByteArray("/la"), bundled},
        {"bundled name that is not there", std::nullopt, folder.filePath(QStringLiteral("gone")),
         QByteArray("/la"), QStringLiteral("/la/Programs/Kestrune/Kestrune.exe")},
        {"per-user install folder", std::nullopt, QString(), QByteArray("/la"),
         QStringLiteral("/la/Programs/Kestrune/Kestrune.exe")},
        {"no install folder at all", std::nullopt, QString(), std::nullopt,
         QStringLiteral("Programs/Kestrune/Kestrune.exe")},
        {"empty install folder", std::nullopt, QString(), QByteArray(""),
         QStringLiteral("Programs/Kestrune/Kestrune.exe")},
    };
    // An installed program (this machine has the package) answers before the
    // per-user install folder.
    QString installed;
    for (const QString& program : kestrune::installedHelperFiles()) {
        if (installed.isEmpty() && QFileInfo::exists(program)) {
            installed = program;
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks the rows where neither the variable nor a bundled file matches, such as
        // /la/Programs/Kestrune/Kestrune.exe. If this machine has an installed program, those rows
        // expect its path instead.
        const bool fallsThrough =
            c.expected.endsWith(QStringLiteral("Programs/Kestrune/Kestrune.exe"));
        // Both variables are set or unset in every row, so nothing carries over from the row
        // before or from another test.
        if (c.helperVariable) {
            qputenv("KESTRUNE_HELPER", *c.helperVariable);
        } else {
            qunsetenv("KESTRUNE_HELPER");
        }
        if (c.localAppData) {
            qputenv("LOCALAPPDATA", *c.localAppData);
        } else {
            qunsetenv("LOCALAPPDATA");
        }
        StandInHost host;
        if (!c.dataFile.isEmpty()) {
            // The name an installed module's data folder holds on Linux.
            host.dataFiles[QStringLiteral("helper/Kestrune")] = c.dataFile;
        }
        EXPECT_EQ(kestrune::helperPath(host),
                  fallsThrough && !installed.isEmpty() ? installed : c.expected);
    }
    // The last row has already unset KESTRUNE_HELPER, so only this variable is left to clear.
    qunsetenv("LOCALAPPDATA");
}

} // namespace
