// A dock under test with a temporary folder of its own: the module's
// configuration folder (settings.json through libobs's real safe read and
// write) and whatever helper the test puts there.
#pragma once

#include "dock/kestrune_dock.hpp"
#include "stand_in_host.hpp"
#include "wait_until.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTimerEvent>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kestrune::testing {

// A table row's own name as its test name; every row struct has `name`.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& row) {
    return row.param.name;
}

class DockFixture {
  public:
    DockFixture() {
        EXPECT_TRUE(folder.isValid());
        host.configFolder = folder.filePath(QStringLiteral("config"));
        // Nothing reaches a helper unless the test names one.
        qputenv("KESTRUNE_HELPER", folder.filePath(QStringLiteral("no-helper")).toUtf8());
    }
    ~DockFixture() { qunsetenv("KESTRUNE_HELPER"); }
    DockFixture(const DockFixture&) = delete;
    DockFixture& operator=(const DockFixture&) = delete;

    void makeDock() { dock = std::make_unique<KestruneDock>(host); }

    QString settingsFile() const { return host.configFolder + QStringLiteral("/settings.json"); }

    void writeFile(const QString& path, const QByteArray& bytes) const {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }

    template <typename T> T* child(const char* name) const {
        return dock->findChild<T*>(QString::fromUtf8(name));
    }
    QComboBox* box(const char* name) const { return child<QComboBox>(name); }
    QTimer* previewTimer() const { return child<QTimer>("previewTimer"); }
    QListWidget* recentList() const { return dock->findChild<QListWidget*>(); }

    void clickOpenFolder() const {
        for (QPushButton* button : dock->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Open output folder")) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no \"Open output folder\" button";
    }

    // A user's choice: the item with `key` becomes current, then the box
    // says so the way it does for a click (programmatic changes do not).
    static void choose(QComboBox* box, const QVariant& key) {
        const int index = box->findData(key);
        ASSERT_GE(index, 0) << key.toString().toStdString();
        box->setCurrentIndex(index);
        emit box->activated(index);
    }

    // Fires the preview timer now, as its interval ending would.
    void firePreviewTimer() const {
        QTimer* timer = previewTimer();
        ASSERT_TRUE(timer->isActive());
        QTimerEvent event(timer->timerId());
        QCoreApplication::sendEvent(timer, &event);
    }

    // Until every helper run the dock started has ended and been read.
    bool waitForRuns() const {
        return waitUntil([this] {
            for (const QProcess* process : dock->findChildren<QProcess*>()) {
                if (process->state() != QProcess::NotRunning) {
                    return false;
                }
            }
            return true;
        });
    }

    QTemporaryDir folder;
    StandInHost host;
    std::unique_ptr<KestruneDock> dock;
};

} // namespace kestrune::testing
