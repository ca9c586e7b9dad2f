#pragma once

#include "kestrune/client.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::linking {

// The device record a successful run gives, or nothing when it gave up or was cancelled.
using LinkResult = std::optional<json>;
// A run started by start_background; ready when the run has ended.
using BackgroundRun = std::shared_future<LinkResult>;

// The code on offer and its page, read together so they always belong to one code.
struct LinkCode {
    std::optional<std::string> code;
    std::optional<std::string> url;
};

// What a Linker may be given besides its client, name, opener and notice.
struct LinkerOptions {
    std::function<void()> on_change;          // whenever `code` and `url` change
    std::function<void(const json&)> on_done; // once, after a successful link
    std::function<void()> on_slow_save;       // saving the link takes long (a locked keyring)
    std::chrono::milliseconds slow_save_after{1500};
    SleepFn sleep;     // default: a real sleep that cancel() cuts short
    ClockFn clock;     // default: a monotonic clock in seconds
    int max_codes = 8; // start attempts per run
};

// One-click linking by the device-code flow: asks for a code, opens the page
// once, polls with back-off and asks for a fresh code whenever one expires or
// is refused, up to `max_codes` start attempts per run.
//
// Copies of a Linker share one state, so a background run stays valid when the
// caller's object goes away. Only the running thread writes `code`, `url`,
// `active` and `codes`; other threads may read them at any time, and may call
// cancel(), set_opened(), reopen() and start_background().
class Linker {
  public:
    using OpenUrl = std::function<void(const std::string& url)>;
    using Notify = std::function<void(const std::string& text)>;

    // Longest device name the service is sent, in characters.
    static constexpr std::size_t max_name = 60;

    using Options = LinkerOptions;

    Linker(const Kestrune& client, std::string name, OpenUrl open_url, Notify notify,
           Options options = {});

    // Blocks until linked (the saved record), or gives nothing after `max_codes`
    // start attempts or a cancel. A failure to save the record escapes.
    LinkResult run(bool open_browser = true);

    // Opens the current page again, when there is one.
    void reopen() const;

    // Starts `run` on a detached thread. While a run is active it only reopens
    // the page and gives nothing.
    std::optional<BackgroundRun> start_background(bool open_browser = true);

    // Shows the code of a start reply (nothing clears it) and calls on_change.
    void _set(const std::optional<json>& start);

    // Polls one code until it is approved (the saved record), refused, expired,
    // or the run is cancelled (nothing).
    LinkResult _poll(const json& start);

    LinkCode current() const;
    std::optional<std::string> code() const { return current().code; }
    std::optional<std::string> url() const { return current().url; }
    bool active() const;
    int codes() const;

    bool cancelled() const;
    // Ends the run after its current step; a run that starts later is not affected.
    void cancel();

    // Whether the page was opened once; a caller that wants the browser to open
    // again for the next run clears it.
    bool opened() const;
    void set_opened(bool opened);

  private:
    struct State;
    std::shared_ptr<State> state_;

    void begin_run();
    LinkResult run_claimed(bool open_browser);
    LinkResult request_codes(bool open_browser);
};

} // namespace kestrune::linking
