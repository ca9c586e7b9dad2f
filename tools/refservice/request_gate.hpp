// Lets a reset wait until no request is being handled and keeps new ones waiting
// while it runs, so no handler reads or writes state that is being replaced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace refsvc {

class RequestGate {
  public:
    // Held while one request is handled; leaving is the destructor.
    class Pass {
      public:
        Pass() = default;
        explicit Pass(RequestGate* gate) : gate_(gate) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&& other) noexcept {
            release();
            gate_ = std::exchange(other.gate_, nullptr);
            return *this;
        }
        ~Pass() { release(); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

      private:
        void release();
        RequestGate* gate_ = nullptr;
    };

    // Waits while the gate is closed.
    Pass enter();

    // Keeps new requests out; a second closer waits until the first has opened again.
    void close();
    // Whether the requests inside left within `limit`.
    bool wait_empty(std::chrono::milliseconds limit);
    void open();

  private:
    void leave();

    std::mutex mutex_;
    std::condition_variable cv_;
    int inside_ = 0;
    bool closed_ = false;
};

} // namespace refsvc
