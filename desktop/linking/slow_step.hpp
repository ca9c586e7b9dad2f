// Says something once when a step that is usually instant takes long (saving
// into a keyring that first has to be unlocked), and nothing when it is quick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune::linking {

class SlowStep {
  public:
    // Calls `say` on a thread of its own once `after` has passed, unless the
    // step ended first. The step ends when this object goes away.
    SlowStep(std::chrono::milliseconds after, std::function<void()> say);
    ~SlowStep();
    SlowStep(const SlowStep&) = delete;
    SlowStep& operator=(const SlowStep&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;
};

} // namespace kestrune::linking
