// How long OBS's UI thread (here: the test's) went without answering while
// something ran: a timer meant to fire every `intervalMs` notes the longest
// gap between its ticks.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <functional>

namespace kestrune::testing {

class UiTicks {
  public:
    explicit UiTicks(int intervalMs = 50) {
        timer.setInterval(intervalMs);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = std::max(longest, sinceLast.restart());
            if (onTick) {
                onTick();
            }
        });
        sinceLast.start();
        timer.start();
    }

    // The longest time between two ticks so far, or since the start.
    qint64 longestGapMs() const { return std::max(longest, sinceLast.elapsed()); }

    // Called at every tick, for samples taken while the UI answers.
    std::function<void()> onTick;

  private:
    QTimer timer;
    QElapsedTimer sinceLast;
    qint64 longest = 0;
};

} // namespace kestrune::testing
