#pragma once

#include "app/tray_host.hpp"
#include "app/tray_view.hpp"
#include "engine/engine.hpp"
#include "kestrune/platform/hotkey_listener.hpp"
#include "linking/linker.hpp"
#include "settings/settings.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrune::app {

// Seconds between passes of the status loop, and between retries of parked jobs.
inline constexpr double LOOP_INTERVAL_S = 5;
inline constexpr double RETRY_INTERVAL_S = 300;

// The tray face "Kestrune Desktop" without its toolkit: notifications, the
// status text, the menu's model and actions, the global hotkey, sign-in and
// the status loop over the clip engine. The tray toolkit (TrayView) is
// attached once it runs; before that, and where a desktop has no tray,
// messages are only printed.
class App final : public TrayHost {
  public:
    using Listen = std::function<std::unique_ptr<platform::HotkeyListener>(
        std::string_view listener_form, platform::HotkeyListener::OnPress on_press)>;
    using Spawn = std::function<void(std::function<void()> work)>;

    struct Options {
        engine::Engine::Options engine;
        std::function<void(bool on)> set_autostart;    // default: this executable's entry
        Listen listen;                                 // default: platform::listen_hotkey
        linking::Linker::OpenUrl open_browser;         // default: platform::open_url
        linking::LinkerOptions linker;                 // its sleep and clock (tests)
        SleepFn sleep;                                 // the status loop's; default: real
        ClockFn clock;                                 // default: monotonic seconds
        Spawn spawn;                                   // default: a detached thread
        std::function<void(const std::string&)> print; // default: standard output
        std::optional<std::string> no_autostart;       // default: KESTRUNE_NO_AUTOSTART
        std::string host;                              // default: this computer's name
    };

    App(std::shared_ptr<settings::Settings> settings, Options options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The tray is up; from now on messages are also shown there.
    void attach(TrayView* view) override;

    void toast(const std::string& message) override;
    // A toast about a finished Short: clicking it opens the clips folder.
    void toast_short(const std::string& message);
    void set_status(const std::string& text);
    std::string status() const;

    void bind_hotkey();
    void sign_in();
    void change_hotkey();
    void set_meld_dir();
    void toggle_autostart();
    void set_seconds(int seconds);
    // "gentle", "after_stream" or "full_speed" (others are ignored), and
    // the gentle cap asked for in a dialog (0 or empty: half the stream's).
    void set_while_live(const std::string& choice);
    void change_live_rate();
    void sign_out();
    void clip();
    // Ends the tray's event loop; false when no tray runs (the caller ends the process).
    bool quit();

    // One pass of the status loop; loop() runs them every 5 s forever.
    void loop_pass();
    [[noreturn]] void loop();

    // The menu as it should look now, and the action of one of its items.
    std::vector<MenuItem> menu() const override;
    void activate(const std::string& id) override;

    // What run() does once the tray is up: autostart entry refreshed, hotkey
    // armed, sign-in or the welcome toast. The status loop is started apart.
    void start(bool background);
    void start_loop();
    void up(bool background) override {
        start(background);
        start_loop();
    }

    engine::Engine& engine() { return *engine_; }
    linking::Linker& linker() { return *linker_; }
    bool hotkey_armed() const;

    // The retry pass over parked jobs, its finished Shorts toasted.
    void retry_parked();

  private:
    bool once(const std::string& key);
    // What a clip's or a retried job's outcome means for the tray: a link
    // the service refused (`used` is the record the job went out with)
    // signs the device out, so the menu offers "Sign in…" again.
    void after_outcome(const json& outcome, const std::optional<json>& used);
    void connect_obs_pass();
    // Tells that the connected OBS went away.
    void obs_closed();
    void menu_changed();
    void print(const std::string& line) const;

    std::shared_ptr<settings::Settings> settings_;
    Options options_;
    std::unique_ptr<engine::Engine> engine_;
    std::unique_ptr<linking::Linker> linker_;
    std::atomic<TrayView*> view_{nullptr};

    mutable std::mutex mutex_; // status text, one-time messages, hotkey listener
    std::string status_ = "Starting\u2026";
    std::set<std::string> shown_once_;
    std::unique_ptr<platform::HotkeyListener> listener_;
    std::optional<double> last_retry_; // touched by the status loop only
    std::mutex link_mutex_;            // one sign-out for a refused link, whichever thread sees it
};

} // namespace kestrune::app
