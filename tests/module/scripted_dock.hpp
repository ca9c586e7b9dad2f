// A dock against the stand-in OBS layer and a shell script in the helper's
// place, for tests where the helper's event sequence matters:
//
//   ScriptedDock t;                                   // KESTRUNE_HELPER = the script
//   t.reply("--process", R"({"event":"pending"})");   // what a "--process" run prints
//   t.link();                                         // a "status" event: linked
//   t.dock->clipThat();
//   ASSERT_TRUE(t.spinUntil([&] { return t.runsOf("--process").size() == 1; }));
//
// Every run appends its arguments (joined by spaces) to a calls file; a
// command without a reply prints nothing and exits 0.
#pragma once

#include "dock/kestrune_dock.hpp"
#include "stand_in_host.hpp"
#include "wait_until.hpp"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kestrune::testing {

class ScriptedDock {
  public:
    ScriptedDock() {
        helper = folder.filePath(QStringLiteral("helper.sh"));
        writeScript(true);
        qputenv("KESTRUNE_HELPER", helper.toUtf8());
        dock = std::make_unique<KestruneDock>(host);
    }

    // What a run whose first argument is `command` prints, how long it then
    // sleeps and its exit code.
    void reply(const QString& command, const QString& lines, int sleepSeconds = 0,
               int exitCode = 0) {
        write(command + QStringLiteral(".out"), lines + QLatin1Char('\n'));
        write(command + QStringLiteral(".sleep"), QString::number(sleepSeconds));
        write(command + QStringLiteral(".code"), QString::number(exitCode));
    }

    // Each run's arguments, in order of start.
    QStringList calls() const {
        QFile file(folder.filePath(QStringLiteral("calls")));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList runsOf(const QString& command) const {
        QStringList runs;
        for (const QString& call : calls()) {
            if (call == command || call.startsWith(command + QLatin1Char(' '))) {
                runs << call;
            }
        }
        return runs;
    }

    // The helper file gone, or there but not executable.
    void removeHelper() { QFile::remove(helper); }
    void makeHelperNotExecutable() { writeScript(false); }

    // Runs Qt's events until `done` holds or `timeoutMs` have passed.
    static bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        return waitUntil(done, timeoutMs);
    }
    static void spinFor(int ms) {
        (void)waitUntil([] { return false; }, ms);
    }

    // A "status" run reports the account linked (as "kes"); waits until the
    // dock shows it.
    bool link(const QString& extra = {}) {
        reply(QStringLiteral("--status"),
              QStringLiteral(R"({"event":"status","linked":true,"login":"kes")") + extra +
                  QLatin1Char('}'));
        dock->refreshStatus();
        return spinUntil([this] { return label("accountLabel")->text().startsWith("Connected"); });
    }

    template <typename T> T* child(const char* name) const {
        return dock->findChild<T*>(QString::fromUtf8(name));
    }
    QLabel* label(const char* name) const { return child<QLabel>(name); }
    QComboBox* box(const char* name) const { return child<QComboBox>(name); }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    QString statusText() const { return label("status")->text(); }
    bool statusIsError() const {
        return label("status")->styleSheet() == QStringLiteral("color:#ff6b81");
    }

    QTemporaryDir folder;
    QString helper;
    StandInHost host;
    std::unique_ptr<KestruneDock> dock;

  private:
    void write(const QString& name, const QString& text) const {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(text.toUtf8());
        }
    }

    void writeScript(bool executable) const {
        QFile file(helper);
        if (!file.open(QIODevice::WriteOnly)) {
            return;
        }
        file.write(QStringLiteral("#!/bin/sh\n"
                                  "d='%1'\n"
                                  "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                                  "[ -f \"$d/$1.out\" ] && cat \"$d/$1.out\"\n"
                                  "[ -f \"$d/$1.sleep\" ] && sleep \"$(cat \"$d/$1.sleep\")\"\n"
                                  "[ -f \"$d/$1.code\" ] && exit \"$(cat \"$d/$1.code\")\"\n"
                                  "exit 0\n")
                       .arg(folder.path())
                       .toUtf8());
        file.close();
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable) {
            permissions |= QFile::ExeOwner;
        }
        file.setPermissions(permissions);
    }
};

// A readable, stable test name from a case's label: its letters and digits,
// anything else as "_".
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return name;
}

} // namespace kestrune::testing
