#include "dock/coalesced_run.hpp"

namespace kestrune {

void CoalescedRun::request() {
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    // Told once per run: a second call of the same `ended` changes nothing.
    auto told = std::make_shared<bool>(false);
    start_([this, told] {
        if (*told) {
            return;
        }
        *told = true;
        ended();
    });
}

void CoalescedRun::ended() {
    running_ = false;
    if (again_) {
        again_ = false;
        request();
    }
}

} // namespace kestrune
