#include "platform/libsecret_call.hpp"

#include <algorithm>
#include <limits>

namespace kestrune::platform::libsecret {
namespace {

struct Waiting {
    const Api& api;
    GCancellable* cancellable;
    GAsyncResult* result = nullptr;
    bool timed_out = false;
};

void on_ready(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    waiting->result = static_cast<GAsyncResult*>(waiting->api.object_ref(result));
}

gboolean on_deadline(gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    waiting->timed_out = true;
    // GIO ends a cancelled call at once, and libsecret dismisses a prompt
    // that is still open.
    waiting->api.cancellable_cancel(waiting->cancellable);
    return FALSE; // once
}

// Undoes what run_bounded set up, however the call ends.
struct Context {
    const Api& api;
    GMainContext* context;
    GCancellable* cancellable;
    GSource* deadline = nullptr;

    Context(const Api& functions)
        : api(functions), context(api.main_context_new()), cancellable(api.cancellable_new()) {
        // Calls started on this thread report to this context: no other
        // thread's loop, nor one of GLib's own, is needed.
        api.main_context_push_thread_default(context);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (deadline != nullptr) {
            api.source_destroy(deadline);
            api.source_unref(deadline);
        }
        api.main_context_pop_thread_default(context);
        api.object_unref(cancellable);
        api.main_context_unref(context);
    }
};

} // namespace

Finished run_bounded(const Api& api, std::chrono::milliseconds limit, const Start& start) {
    Context call(api);
    Waiting waiting{api, call.cancellable};
    const auto millis = std::min<std::chrono::milliseconds::rep>(
        std::max<std::chrono::milliseconds::rep>(limit.count(), 0),
        std::numeric_limits<guint>::max());
    call.deadline = api.timeout_source_new(static_cast<guint>(millis));
    api.source_set_callback(call.deadline, on_deadline, &waiting, nullptr);
    api.source_attach(call.deadline, call.context);
    start(call.cancellable, on_ready, &waiting);
    while (waiting.result == nullptr) {
        api.main_context_iteration(call.context, TRUE);
    }
    return Finished(api, waiting.result, waiting.timed_out);
}

} // namespace kestrune::platform::libsecret
