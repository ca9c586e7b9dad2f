#include "linking/linker.hpp"

#include "kestrune/errors.hpp"
#include "kestrune/utf8.hpp"
#include "linking/slow_step.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrune::linking {

namespace {

constexpr int longest_pause = 60;

// Pause after the n-th failed start (counted from 0): 5, 10, 20, 40, then 60 s.
int start_backoff(int failed_before) {
    return std::min(longest_pause, 5 * (1 << std::min(failed_before, 4)));
}

} // namespace

struct Linker::State {
    State(const Kestrune& client_, std::string name_, OpenUrl open_url_, Notify notify_,
          Options options)
        : client(client_), name(std::move(name_)), open_url(std::move(open_url_)),
          notify(std::move(notify_)), on_change(std::move(options.on_change)),
          on_done(std::move(options.on_done)), on_slow_save(std::move(options.on_slow_save)),
          slow_save_after(options.slow_save_after), sleep(std::move(options.sleep)),
          clock(std::move(options.clock)), max_codes(options.max_codes) {}

    // A copy: a background run must not depend on the caller's client object.
    const Kestrune client;
    const std::string name;
    const OpenUrl open_url;
    const Notify notify;
    const std::function<void()> on_change;
    const std::function<void(const json&)> on_done;
    const std::function<void()> on_slow_save;
    const std::chrono::milliseconds slow_save_after;
    SleepFn sleep;
    ClockFn clock;
    const int max_codes;

    mutable std::mutex code_mutex;
    LinkCode shown;

    std::atomic<bool> active{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> opened{false};
    std::atomic<int> codes{0};

    // Lets cancel() end a real sleep at once instead of after up to a minute.
    std::mutex wake_mutex;
    std::condition_variable wake;

    void open(const std::string& url) const {
        if (open_url) {
            open_url(url);
        }
    }
};

Linker::Linker(const Kestrune& client, std::string name, OpenUrl open_url, Notify notify,
               Options options)
    : state_(std::make_shared<State>(client, std::move(name), std::move(open_url),
                                     std::move(notify), std::move(options))) {
    State* state = state_.get();
    if (!state->sleep) {
        state->sleep = [state](double seconds) {
            std::unique_lock lock(state->wake_mutex);
            state->wake.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [state] { return state->cancelled.load(); });
        };
    }
    if (!state->clock) {
        // Monotonic, so a change of the system time neither ends a code early
        // nor keeps polling a dead one.
        state->clock = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
}

LinkResult Linker::run(bool open_browser) {
    state_->active = true;
    begin_run();
    return run_claimed(open_browser);
}

void Linker::begin_run() {
    // Reset before any thread starts, so a cancel() right after start_background counts.
    state_->cancelled = false;
    state_->codes = 0;
}

LinkResult Linker::run_claimed(bool open_browser) {
    LinkResult result;
    try {
        result = request_codes(open_browser);
    } catch (...) {
        state_->active = false;
        _set(std::nullopt);
        throw;
    }
    state_->active = false;
    _set(std::nullopt);
    return result;
}

LinkResult Linker::request_codes(bool open_browser) {
    State& s = *state_;
    const std::string name(utf8::first_characters(s.name, max_name));
    while (!s.cancelled && s.codes < s.max_codes) {
        json start;
        try {
            start = s.client.link_start(name);
        } catch (const std::exception& failure) {
            const int pause = start_backoff(s.codes);
            s.client.log(std::string("Kestrune: no link code (") + failure.what() +
                         "); trying again in " + std::to_string(pause) + " s");
            s.sleep(pause);
            ++s.codes;
            continue;
        }
        ++s.codes;
        _set(start);
        // Only the first code opens the browser: the page the user already has
        // open keeps working, and later codes are offered through `url`.
        const auto page = optional_text(start, "verification_uri_complete");
        if (open_browser && page && !s.opened.exchange(true)) {
            s.open(*page);
        }
        if (LinkResult record = _poll(start)) {
            return record;
        }
    }
    if (!s.cancelled) {
        s.client.log("Kestrune: linking gave up after " + std::to_string(s.codes.load()) +
                     " codes");
    }
    return std::nullopt;
}

LinkResult Linker::_poll(const json& start) {
    State& s = *state_;
    LinkResult record;
    try {
        record = s.client.link_poll(start, s.sleep, s.clock, [&s] { return s.cancelled.load(); });
    } catch (const std::exception&) {
        // Refused, expired, or a reply that is no device record: this code is
        // no use, the run asks for another.
        return std::nullopt;
    }
    if (!record) {
        return std::nullopt;
    }
    {
        // The keyring may ask the user to unlock it first.
        const SlowStep saving(s.slow_save_after, s.on_slow_save);
        s.client.store().save(*record);
    }
    if (s.notify) {
        s.notify("You're connected as @" + optional_text(*record, "login").value_or("") +
                 ". Press your hotkey to clip!");
    }
    if (s.on_done) {
        s.on_done(*record);
    }
    return record;
}

void Linker::_set(const std::optional<json>& start) {
    {
        const std::lock_guard lock(state_->code_mutex);
        if (start) {
            state_->shown = {optional_text(*start, "user_code"),
                             optional_text(*start, "verification_uri_complete")};
        } else {
            state_->shown = {};
        }
    }
    if (state_->on_change) {
        state_->on_change();
    }
}

void Linker::reopen() const {
    if (const auto page = url()) {
        state_->open(*page);
    }
}

std::optional<BackgroundRun> Linker::start_background(bool open_browser) {
    bool idle = false;
    if (!state_->active.compare_exchange_strong(idle, true)) {
        reopen();
        return std::nullopt;
    }
    begin_run();
    // The task holds a copy of this handle, so the state lives as long as the run.
    std::packaged_task<LinkResult()> task(
        [self = *this, open_browser]() mutable { return self.run_claimed(open_browser); });
    BackgroundRun done = task.get_future().share();
    try {
        std::thread(std::move(task)).detach();
    } catch (...) {
        state_->active = false;
        throw;
    }
    return done;
}

LinkCode Linker::current() const {
    const std::lock_guard lock(state_->code_mutex);
    return state_->shown;
}

bool Linker::active() const {
    return state_->active;
}

int Linker::codes() const {
    return state_->codes;
}

bool Linker::cancelled() const {
    return state_->cancelled;
}

void Linker::cancel() {
    {
        const std::lock_guard lock(state_->wake_mutex);
        state_->cancelled = true;
    }
    state_->wake.notify_all();
}

bool Linker::opened() const {
    return state_->opened;
}

void Linker::set_opened(bool opened) {
    state_->opened = opened;
}

} // namespace kestrune::linking
