/*
 * Takes the helper from parsed options to its endless watch loop. Unlinking comes first and ends
 * the run; linking follows when asked for or when the device has no link yet. Only then is the
 * clip folder required, the MeldHelper built, the queue of pending clips retried and the hotkey
 * armed. After that the main thread makes one folder pass after another, while presses run on
 * threads of their own.
 */
#include "startup.hpp"

#include "console.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/hotkey.hpp"
#include "kestrune/platform/host_name.hpp"
#include "kestrune/platform/hotkey_listener.hpp"
#include "kestrune/platform/open_url.hpp"
#include "meld_helper.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

namespace kestrune::meld {

namespace {

// Includes the prefix: "Meld helper on " takes 15 characters, which leaves 45 for the host name.
constexpr std::size_t max_device_name = 60;
constexpr auto watch_interval = std::chrono::seconds(2);

std::shared_ptr<const Kestrune> make_client(const HelperOptions& options) {
    Kestrune::Options client;
    client.api = options.api;
    client.source = "meld";
    client.log = say;
    // --save-dir wins over --clips-dir. With neither, as in a plain --link run, the client's own
    // default root stays.
    if (options.save_dir) {
        client.root = *options.save_dir;
    } else if (options.clips_dir) {
        client.root = *options.clips_dir;
    }
    return std::make_shared<const Kestrune>(std::move(client));
}

void link(const Kestrune& client) {
    const json start =
        client.link_start(("Meld helper on " + platform::host_name()).substr(0, max_device_name));
    // Printed before the browser is asked for, so the code can be entered by hand if no page
    // opens.
    say("Open " + start.value("verification_uri", std::string()) + " and enter " +
        start.value("user_code", std::string()));
    platform::open_url(start.value("verification_uri_complete", std::string()));
    client.link_wait(start);
}

Prefs prefs_of(const HelperOptions& options) {
    Prefs prefs;
    prefs.layout = options.layout.value_or("");
    prefs.style = options.style.value_or("");
    prefs.font = options.font.value_or("");
    return prefs;
}

// Arms the global hotkey; every press runs the trigger on a thread of its own.
std::unique_ptr<platform::HotkeyListener> arm_hotkey(const HelperOptions& options,
                                                     const std::shared_ptr<MeldHelper>& helper) {
    try {
        const Hotkey hotkey = parse_hotkey(options.hotkey);
        // The press gets its own thread because trigger() waits for Meld's file, which would hold
        // up the listener. The captured shared pointer keeps the helper alive until the press is
        // done.
        auto listener = platform::listen_hotkey(
            hotkey.listener, [helper] { std::thread([helper] { helper->trigger(); }).detach(); });
        // Names the length Meld will really record: with 120 configured and a limit of 90, it says
        // 90. run_helper() has already made sure `clips_dir` is set.
        say("Kestrune: ready. " + options.hotkey + " = clip the last " +
            std::to_string(std::min(options.seconds, MELD_MAX_CLIP)) + "s. Watching " +
            *options.clips_dir);
        return listener;
    } catch (const std::exception& error) {
        say(std::string("Kestrune: global hotkey unavailable (") + error.what() +
            "); folder-watch mode only (use Meld's clip hotkey)");
        // Not fatal: the caller goes on with folder watching alone.
        return nullptr;
    }
}

} // namespace

int run_helper(const HelperOptions& options) {
    const auto client = make_client(options);

    // Tested first, so --unlink wins when --link is given too.
    if (options.unlink) {
        client->unlink();
        say("Unlinked. Also revoke it at " + client->api() + "/device");
        return 0;
    }
    // An unlinked device is linked even without --link, and the run then goes on. --link alone
    // stops after linking, which is why --clips-dir is checked only further down.
    if (options.link || !client->linked()) {
        link(*client);
        if (options.link) {
            return 0;
        }
    }
    if (!options.clips_dir) {
        return usage_error("--clips-dir is required");
    }
    if (options.seconds > MELD_MAX_CLIP) {
        const std::string most = std::to_string(MELD_MAX_CLIP);
        say("Note: Meld records at most " + most + "s; using " + most + "s");
    }

    MeldHelper::Config config;
    config.clips_dir = *options.clips_dir;
    config.seconds = options.seconds;
    config.url = "ws://" + options.host + ":" + std::to_string(options.port);
    config.prefs = prefs_of(options);
    // Takes its snapshot of the folder now, before the retry, so a clip saved while the retry runs
    // still counts as new.
    const auto helper = std::make_shared<MeldHelper>(client, std::move(config));
    try {
        client->retry_pending(app_ffmpeg());
    } catch (const std::exception& error) {
        say(std::string("Kestrune: couldn't retry the queued clips: ") + error.what());
    }

    // Held in this frame for the whole loop, so the hotkey stays armed until the process ends.
    const auto listener = arm_hotkey(options, helper);
    for (;;) {
        // A failed pass is reported and the next one tries again; one error doesn't end the watch.
        try {
            helper->watch_pass();
        } catch (const std::exception& error) {
            say(std::string("Kestrune: ") + error.what());
        }
        std::this_thread::sleep_for(watch_interval);
    }
}

} // namespace kestrune::meld
