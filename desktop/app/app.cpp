// The tray application's logic: messages, status, hotkey, sign-in, settings
// actions and the status loop; the menu model lives in app_menu.cpp.
#include "app/app.hpp"

#include "autostart/autostart.hpp"
#include "engine/gentle_rate.hpp"
#include "engine/notices.hpp"
#include "kestrune/hotkey.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/host_name.hpp"
#include "kestrune/platform/open_url.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <thread>

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// File name joined to the executable's directory for the default autostart entry, so it has to
// match the name the program has on disk.
constexpr const char* executable_name = "Kestrune.exe";
#else
constexpr const char* executable_name = "Kestrune";
#endif

// A steady clock has no meaningful start point, so only differences between two readings count.
// loop_pass() relies on that, and a change of the computer's time does not disturb it.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fills only the first "%1"; a text without one comes back unchanged. The value is not searched
// again, so a "%1" inside an error message stays as it is. "Hotkey is now %1" with "Alt+F9" gives
// "Hotkey is now Alt+F9".
std::string replace_one(std::string text, std::string_view value) {
    if (const auto at = text.find("%1"); at != std::string::npos) {
        text.replace(at, 2, value);
    }
    return text;
}

} // namespace

App::App(std::shared_ptr<settings::Settings> settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)) {
    if (!options_.print) {
        options_.print = [](const std::string& line) { std::cout << (line + "\n") << std::flush; };
    }
    if (!options_.spawn) {
        options_.spawn = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    }
    if (!options_.sleep) {
        options_.sleep = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    }
    if (!options_.clock) {
        options_.clock = monotonic_seconds;
    }
    if (!options_.listen) {
        options_.listen = platform::listen_hotkey;
    }
    if (!options_.open_browser) {
        options_.open_browser = [](const std::string& url) { (void)platform::open_url(url); };
    }
    if (!options_.set_autostart) {
        options_.set_autostart = [](bool on) {
            autostart::set_enabled(on, platform::executable_dir() / executable_name);
        };
    }
    if (!options_.no_autostart) {
        options_.no_autostart = platform::env("KESTRUNE_NO_AUTOSTART").value_or("");
    }
    if (options_.host.empty()) {
        options_.host = platform::host_name();
    }

    auto engine_options = options_.engine;
    if (!engine_options.notify) {
        engine_options.notify = [this](const std::string& message) { toast(message); };
    }
    if (!engine_options.ready) {
        engine_options.ready = [this](const std::string& message) { toast_short(message); };
    }
    engine_ = std::make_unique<engine::Engine>(settings_, std::move(engine_options));

    linking::LinkerOptions linker = options_.linker;
    // A new code or the end of linking changes the menu's sign-in items.
    linker.on_change = [this] { menu_changed(); };
    // Saving the link may wait for the user to unlock the keyring.
    linker.on_slow_save = [this] {
        toast("Waiting for your keyring\u2026 Unlock it to finish signing in.");
    };
    linker_ = std::make_unique<linking::Linker>(
        *engine_->client(), "Kestrune Desktop on " + options_.host, options_.open_browser,
        [this](const std::string& text) { toast(text); }, std::move(linker));
}

// Stops the listener before the members are destroyed, since a key press calls clip(), which uses
// options_ and engine_.
App::~App() {
    const std::lock_guard lock(mutex_);
    if (listener_) {
        listener_->stop();
    }
}

// The view is not owned and must stay valid while attached. The pointer is atomic because spawned
// threads load it too.
void App::attach(TrayView* view) {
    view_.store(view);
}

void App::print(const std::string& line) const {
    options_.print(line);
}

void App::toast(const std::string& message) {
    print("Kestrune: " + message);
    if (TrayView* view = view_.load()) {
        try {
            view->show_message("Kestrune", message, std::nullopt);
        } catch (const std::exception&) {
            // The message was printed; a tray that cannot show it changes nothing.
        }
    }
}

void App::toast_short(const std::string& message) {
    print("Kestrune: " + message);
    if (TrayView* view = view_.load()) {
        try {
            view->show_message("Kestrune", message, engine_->client()->dirs().formatted);
        } catch (const std::exception&) {
        }
    }
}

void App::set_status(const std::string& text) {
    {
        const std::lock_guard lock(mutex_);
        // Every pass of the status loop sets it: an unchanged text must not
        // touch the tray (each touch redraws an open menu).
        if (status_ == text) {
            return;
        }
        status_ = text;
    }
    if (TrayView* view = view_.load()) {
        try {
            view->set_tooltip("Kestrune: " + text);
            view->menu_changed();
        } catch (const std::exception&) {
        }
    }
}

std::string App::status() const {
    const std::lock_guard lock(mutex_);
    return status_;
}

void App::menu_changed() {
    if (TrayView* view = view_.load()) {
        view->menu_changed();
    }
}

// True the first time a key is seen, false after that until the program ends, as the set is not
// saved. Call it last in a condition, or the key is used up without its message being shown.
bool App::once(const std::string& key) {
    const std::lock_guard lock(mutex_);
    return shown_once_.insert(key).second;
}

bool App::hotkey_armed() const {
    const std::lock_guard lock(mutex_);
    return listener_ != nullptr;
}

// Takes the old listener out under the lock but stops it outside, and only then starts the new
// one, so the two do not overlap. If parsing or listening fails, listener_ stays empty,
// hotkey_armed() gives false and the program carries on with the menu's clip item.
void App::bind_hotkey() {
    std::unique_ptr<platform::HotkeyListener> previous;
    {
        const std::lock_guard lock(mutex_);
        previous = std::move(listener_);
    }
    if (previous) {
        previous->stop();
    }
    try {
        const Hotkey hotkey = parse_hotkey(settings_->text("hotkey"));
        auto listener = options_.listen(hotkey.listener, [this] { clip(); });
        const std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    } catch (const std::exception& error) {
        std::string message =
            replace_one("Hotkey unavailable (%1). Use the tray menu's Clip that.", error.what());
#if defined(__APPLE__)
        message += " On macOS allow Kestrune in System Settings \u2192 Privacy \u2192 "
                   "Accessibility/Input Monitoring.";
#endif
        toast(message);
    }
}

void App::clip() {
    options_.spawn([this] {
        const auto used = engine_->client()->linked();
        after_outcome(engine_->clip_that(true), used);
    });
}

void App::after_outcome(const json& outcome, const std::optional<json>& used) {
    if (!engine::Engine::link_refused(outcome)) {
        return;
    }
    // Another program (the OBS module's helper) may have linked the device
    // anew meanwhile: only the link the job went out with is forgotten.
    const std::lock_guard lock(link_mutex_);
    const auto current = engine_->client()->linked();
    if (!current || (used && *current != *used)) {
        return;
    }
    engine_->client()->unlink();
    toast("The Kestrune service no longer accepts this computer's sign-in, so it is signed out. "
          "Choose Sign in\u2026 in the tray menu; waiting clips upload once you have.");
    menu_changed();
}

void App::retry_parked() {
    const auto used = engine_->client()->linked();
    for (const json& outcome : engine_->retry_pending()) {
        if (outcome.is_object() && outcome.value("status", json()) == "done") {
            toast_short(engine::Engine::ready_message(outcome));
        }
        after_outcome(outcome, used);
    }
}

void App::sign_in() {
    if (engine_->client()->linked()) {
        return;
    }
    if (linker_->active()) {
        linker_->reopen();
        return;
    }
    linker_->set_opened(false);
    options_.spawn([this] {
        linking::LinkResult result;
        try {
            result = linker_->run();
        } catch (const std::exception& error) {
            print(std::string("sign-in: ") + error.what());
        }
        if (!result && !engine_->client()->linked()) {
            toast("Sign-in paused. Click Sign in in the Kestrune tray menu to try again.");
        }
        menu_changed();
        if (result) {
            // Clips the service refused under the old link wait for this one.
            retry_parked();
        }
    });
}

bool App::quit() {
    TrayView* view = view_.load();
    if (view == nullptr) {
        return false;
    }
    view->quit();
    return true;
}

void App::sign_out() {
    engine_->client()->unlink();
    toast("Signed out");
    menu_changed();
}

// Spawned because the dialog returns the user's answer and would hold up the caller. The setting
// is stored before bind_hotkey(), which reads it from there. A cancelled or empty answer changes
// nothing.
void App::change_hotkey() {
    options_.spawn([this] {
        TrayView* view = view_.load();
        if (view == nullptr) {
            return;
        }
        const auto text =
            view->ask_text("Kestrune hotkey",
                           "New hotkey (e.g. Ctrl+Shift+C, Alt+F9):", settings_->text("hotkey"));
        if (!text || text->empty()) {
            return;
        }
        // A rejected text returns before bind_hotkey(), so the old listener stays armed.
        try {
            settings_->set("hotkey", *text);
        } catch (const HotkeyError& error) {
            toast(replace_one("Hotkey not changed: %1", error.what()));
            return;
        }
        bind_hotkey();
        toast(replace_one("Hotkey is now %1", settings_->text("hotkey")));
        menu_changed();
    });
}

void App::set_meld_dir() {
    options_.spawn([this] {
        TrayView* view = view_.load();
        if (view == nullptr) {
            return;
        }
        const auto folder =
            view->ask_folder("Pick Meld Studio's clip folder",
                             platform::utf8_path(settings_->text("meld_clips_dir")));
        if (folder && !folder->empty()) {
            settings_->set("meld_clips_dir", platform::utf8_text(*folder));
            toast("Meld clip folder set");
        }
    });
}

// The system entry is changed before the setting. If turning it on throws, the setting stays off
// and the refreshed menu shows the item unchecked.
void App::toggle_autostart() {
    const bool on = !settings_->flag("autostart");
    try {
        options_.set_autostart(on);
        settings_->set("autostart", on);
    } catch (const std::exception& error) {
        toast(replace_one("Couldn't change autostart (%1)", error.what()));
    }
    menu_changed();
}

void App::set_seconds(int seconds) {
    settings_->set("seconds", seconds);
    menu_changed();
}

void App::set_while_live(const std::string& choice) {
    if (choice != "gentle" && choice != "after_stream" && choice != "full_speed") {
        return;
    }
    settings_->set("while_live", choice);
    menu_changed();
}

void App::change_live_rate() {
    options_.spawn([this] {
        TrayView* view = view_.load();
        if (view == nullptr) {
            return;
        }
        const long long current = settings_->number("live_upload_kbps");
        const auto text = view->ask_text(
            "Kestrune gentle rate",
            "Most kbit/s a clip upload takes while you're live (at least " +
                std::to_string(live::MIN_KBPS) + "; empty: half the stream's video bitrate):",
            current > 0 ? std::to_string(current) : std::string());
        if (!text) {
            return;
        }
        long long kbps = 0;
        if (!text->empty() &&
            (text->size() > 9 ||
             std::from_chars(text->data(), text->data() + text->size(), kbps).ec != std::errc() ||
             kbps < 0)) {
            toast("Gentle rate not changed: give a whole number of kbit/s.");
            return;
        }
        settings_->set("live_upload_kbps",
                       kbps > 0 ? std::clamp(kbps, live::MIN_KBPS, live::MAX_KBPS) : 0);
        menu_changed();
    });
}

void App::connect_obs_pass() {
    try {
        if (!engine_->connect_obs()) {
            set_status("waiting for OBS or Meld Studio");
        } else if (engine_->restart_needed()) {
            set_status("connected to OBS \u00b7 restart OBS once to start the Replay Buffer");
            // OBS 29.0 makes its Replay Buffer only when it starts: the
            // restart that switched the websocket on was not enough.
            if (once("replay_restart")) {
                toast("OBS needs one more restart before its Replay Buffer can start. Restart "
                      "OBS, and Kestrune is ready to clip.");
            }
        } else {
            set_status("connected to OBS \u00b7 Replay Buffer on");
            toast("Connected to OBS. Press " + settings_->text("hotkey") + " to clip the last " +
                  std::to_string(settings_->number("seconds")) + "s.");
        }
    } catch (const obsws::AuthError& error) {
        engine_->drop_obs();
        print(std::string("loop: OBS: ") + error.what());
        set_status("OBS refused Kestrune's password; check Tools \u2192 WebSocket Server "
                   "Settings in OBS");
    } catch (const std::exception& error) {
        engine_->drop_obs();
        set_status(std::string("OBS found, can't connect: ") + error.what());
    }
}

void App::obs_closed() {
    set_status("OBS closed");
    toast("OBS closed: clips wait until it is back.");
}

void App::loop_pass() {
    try {
        // A client whose request failed (the stream's state, a save, a
        // deadline passed) has dropped its connection: this pass connects
        // again (connect_obs replaces it), and when no OBS listens any more,
        // OBS closed, whichever request was the first to notice.
        const auto current = engine_->obs();
        const bool lost = current && !current->connected();
        if (!(current && current->connected()) && !engine_->meld()) {
            if (lost) {
                engine_->drop_obs(); // so that detecting asks OBS's port
            }
            const engine::WebsocketSetup setup = engine_->ensure_websocket_config();
            if (setup == engine::WebsocketSetup::close_obs && once("close")) {
                toast("One-time setup: close OBS so Kestrune can turn on its connection, then "
                      "open OBS again.");
            } else if (setup == engine::WebsocketSetup::restart_obs && once("restart")) {
                toast("OBS connection turned on. Start OBS (once) and Kestrune will connect.");
            }
            const engine::Mode mode = engine_->detect();
            if (mode == engine::Mode::obs) {
                connect_obs_pass();
            } else if (mode == engine::Mode::meld) {
                try {
                    (void)engine_->connect_meld();
                    set_status("connected to Meld Studio");
                } catch (const std::exception& error) {
                    set_status(std::string("Meld found, can't connect: ") + error.what());
                }
                if (settings_->text("meld_clips_dir").empty() && once("meld")) {
                    toast("Meld connected. Set its clip folder in Settings.");
                }
            } else if (setup == engine::WebsocketSetup::close_obs) {
                // OBS runs, but nothing listens: its websocket server is off.
                set_status("OBS is open with its websocket server off; close OBS once so "
                           "Kestrune can switch it on");
            } else {
                set_status(std::string("waiting for OBS or Meld Studio") +
                           (engine_->restart_needed() ? " (restart OBS once)" : ""));
            }
            if (lost && mode == engine::Mode::none) {
                obs_closed();
            }
        } else if (const auto obs = engine_->obs()) {
            try {
                (void)obs->call("GetVersion");
            } catch (const std::exception&) {
                engine_->drop_obs();
                obs_closed();
            }
        }
        if (engine_->obs() && engine_->stream_stopped()) {
            // The clips kept while live go now, each Short told as it arrives.
            if (settings_->text("while_live") == "after_stream") {
                toast(std::string(engine::notices::stream_ended));
            }
            last_retry_ = options_.clock();
            retry_parked();
        }
        if (engine_->mode() == engine::Mode::meld || engine_->meld()) {
            (void)engine_->meld_watch_once();
        }
        const double now = options_.clock();
        if (!last_retry_ || now - *last_retry_ > RETRY_INTERVAL_S) {
            last_retry_ = now;
            retry_parked();
        }
    } catch (const std::exception& error) {
        print(std::string("loop: ") + error.what());
    }
}

void App::loop() {
    for (;;) {
        loop_pass();
        options_.sleep(LOOP_INTERVAL_S);
    }
}

void App::start(bool background) {
    if (const auto& kept = settings_->damaged_copy(); kept && once("settings_reset")) {
        toast("Kestrune's settings could not be read and were reset to the defaults; the "
              "damaged file is kept as " +
              kept->filename().string() + ".");
    }
    if (settings_->flag("autostart") && options_.no_autostart->empty()) {
        try {
            // Points the entry at this executable, wherever it now lives.
            options_.set_autostart(true);
        } catch (const std::exception& error) {
            print(std::string("autostart: ") + error.what());
        }
    }
    bind_hotkey();
    if (!engine_->client()->linked()) {
        sign_in();
    } else if (!background) {
        // Without an icon the tray's own message has said how things stand.
        const TrayView* view = view_.load();
        if (view != nullptr && view->icon_shown()) {
            toast("Kestrune is running in the tray. Hotkey: " + settings_->text("hotkey"));
        }
    }
}

// loop() never returns, so a spawn function that runs its work inline would never return here.
void App::start_loop() {
    options_.spawn([this] { loop(); });
}

} // namespace kestrune::app
