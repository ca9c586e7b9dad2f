/*
 * Counts the requests inside and blocks entry while closed; closing does not wait for those
 * inside, which is what wait_empty is for. One condition variable serves all three kinds of
 * waiter, hence notify_all.
 */
#include "request_gate.hpp"

namespace refsvc {

void RequestGate::Pass::release() {
    // Clearing the pointer first makes a second release do nothing, so a request is counted out
    // once.
    if (gate_)
        std::exchange(gate_, nullptr)->leave();
}

RequestGate::Pass RequestGate::enter() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !closed_; });
    ++inside_;
    return Pass(this);
}

void RequestGate::leave() {
    std::lock_guard lock(mutex_);
    --inside_;
    cv_.notify_all();
}

void RequestGate::close() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !closed_; });
    closed_ = true;
}

bool RequestGate::wait_empty(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return inside_ == 0; });
}

void RequestGate::open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    cv_.notify_all();
}

} // namespace refsvc
