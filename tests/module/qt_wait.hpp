// Waiting in a dock test: the Qt event loop runs (helper runs end, queued
// calls arrive) until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace kestrune::testing {

// True once `done` holds; false after `limitMs` without it.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 15000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace kestrune::testing
