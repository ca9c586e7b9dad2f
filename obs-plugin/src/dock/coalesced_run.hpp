// One kind of helper run of the dock (the status, the chat settings, the
// recent list, the preview, the trigger poll, the update check): at most one
// runs at a time, and however many requests come while it runs, they make
// one follow-up run after it. A helper that floods events, or timers that
// fire faster than the service answers, so never pile up processes.
#pragma once

#include <functional>
#include <memory>

namespace kestrune {

class CoalescedRun {
  public:
    // Starts one run. It must call `ended` once when that run is over, or
    // never got going: from the run's finished or not-run callback.
    using Start = std::function<void(std::function<void()> ended)>;

    explicit CoalescedRun(Start start) : start_(std::move(start)) {}
    CoalescedRun(const CoalescedRun&) = delete;
    CoalescedRun& operator=(const CoalescedRun&) = delete;

    // Starts a run now, or one more once the running one has ended.
    void request();

  private:
    void ended();

    Start start_;
    bool running_ = false;
    bool again_ = false;
};

} // namespace kestrune
