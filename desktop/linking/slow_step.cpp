/*
 * A watcher thread waits out the delay, then speaks unless the destructor has set the shared flag
 * first.
 */
#include "linking/slow_step.hpp"

namespace kestrune::linking {

SlowStep::SlowStep(std::chrono::milliseconds after, std::function<void()> say) {
    if (!say) {
        return;
    }
    watch_ = std::thread([this, after, say = std::move(say)] {
        {
            std::unique_lock lock(mutex_);
            // The flag is checked before waiting too, so an earlier notify is not lost.
            if (ended_.wait_for(lock, after, [this] { return done_; })) {
                return;
            }
        }
        try {
            say();
        } catch (...) {
            // A message that cannot be shown must not end the program.
        }
    });
}

SlowStep::~SlowStep() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
    // No thread exists without `say`; otherwise this also waits for a running `say`.
    if (watch_.joinable()) {
        watch_.join();
    }
}

} // namespace kestrune::linking
