// One asynchronous GIO or libsecret call run to its end on the calling
// thread, with a bound: libsecret's blocking calls wait as long as D-Bus lets
// them (25 s a call, a prompt for ever), and a keyring that never answers
// must not hold a helper run, or the OBS dock waiting for it.
#pragma once

#include "platform/libsecret_api.hpp"

#include <chrono>
#include <functional>

namespace kestrune::platform::libsecret {

// The result of a finished call, for its _finish function.
class Finished {
  public:
    Finished(const Api& api, GAsyncResult* result, bool timed_out)
        : api_(api), result_(result), timed_out_(timed_out) {}
    Finished(const Finished&) = delete;
    Finished& operator=(const Finished&) = delete;
    ~Finished() { api_.object_unref(result_); }

    GAsyncResult* result() const { return result_; }
    // The call was cancelled because the bound passed; its _finish then
    // reports it as cancelled.
    bool timed_out() const { return timed_out_; }

  private:
    const Api& api_;
    GAsyncResult* result_;
    bool timed_out_;
};

// Starts the call through `start` (with the cancellable, callback and user
// data to pass on) on a main context of its own, runs that context until the
// call ends, and cancels it once `limit` has passed.
using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
Finished run_bounded(const Api& api, std::chrono::milliseconds limit, const Start& start);

} // namespace kestrune::platform::libsecret
