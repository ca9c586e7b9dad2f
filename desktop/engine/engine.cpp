// The engine's shared parts: construction, detection, "Clip that" with its
// pipeline step, the retry pass and the connection fields.
#include "engine/engine.hpp"

#include "engine/gentle_rate.hpp"
#include "engine/notices.hpp"
#include "engine/port_check.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "obsconfig/obs_paths.hpp"
#include "obsconfig/obs_process.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

namespace kestrune::engine {

namespace fs = std::filesystem;

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when one is added. The "?" after it is reached only by a value outside the enumeration.
const char* to_string(WebsocketSetup setup) {
    switch (setup) {
    case WebsocketSetup::ok:
        return "ok";
    case WebsocketSetup::restart_obs:
        return "restart_obs";
    case WebsocketSetup::close_obs:
        return "close_obs";
    case WebsocketSetup::no_obs:
        return "no_obs";
    }
    return "?";
}

const char* to_string(Mode mode) {
    switch (mode) {
    case Mode::none:
        return "none";
    case Mode::obs:
        return "obs";
    case Mode::meld:
        return "meld";
    }
    return "?";
}

const char* to_string(ReplayBuffer state) {
    switch (state) {
    case ReplayBuffer::running:
        return "running";
    case ReplayBuffer::started:
        return "started";
    case ReplayBuffer::restart_obs:
        return "restart_obs";
    }
    return "?";
}

namespace notices {
// Replaces the first "%1" only and does not look at the result again, so a value that itself
// contains "%1", such as an error text, is shown as it is. A text without the placeholder comes
// back unchanged.
std::string fill(std::string_view text, std::string_view value) {
    std::string out(text);
    if (const auto at = out.find("%1"); at != std::string::npos) {
        out.replace(at, 2, value);
    }
    return out;
}
} // namespace notices

namespace {

void print_line(const std::string& line) {
    // One write per line, so lines of concurrent jobs do not interleave.
    std::cout << (line + "\n") << std::flush;
}

// The steady clock does not jump when the system time is changed, so timeouts such as the one in
// obs_clip keep their length. Only differences between two readings mean anything.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<const Kestrune> make_client(const settings::Settings& settings,
                                            const Engine::Options& options) {
    Kestrune::Options client;
    client.api = options.api;
    client.store = options.store;
    client.source = "desktop";
    client.log = options.log ? options.log : LogSink(print_line);
    // "save_dir" is read once, when the client is made. An empty setting leaves the client's own
    // root in place.
    if (const std::string root = settings.text("save_dir"); !root.empty()) {
        client.root = platform::utf8_path(root);
    }
    auto made = std::make_shared<Kestrune>(std::move(client));
    made->set_time(options.sleep, options.clock);
    return made;
}

} // namespace

// Replaces each empty callback with the real one, so the other methods call them without checking.
// The order matters: ready copies notify, and make_client at the end hands on log, sleep and
// clock, so their defaults must be in place by then.
Engine::Engine(std::shared_ptr<settings::Settings> settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)) {
    if (!options_.notify) {
        options_.notify = print_line;
    }
    if (!options_.ready) {
        options_.ready = options_.notify;
    }
    if (!options_.log) {
        options_.log = print_line;
    }
    if (!options_.sleep) {
        options_.sleep = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    }
    if (!options_.clock) {
        options_.clock = monotonic_seconds;
    }
    if (!options_.obs_running) {
        options_.obs_running = obsconfig::obs_running;
    }
    if (!options_.port_open) {
        options_.port_open = [](int port) { return engine::port_open(port); };
    }
    // The default connects before it returns, so a refused password surfaces as an exception from
    // the factory call. connect_obs relies on that to try the other passwords.
    if (!options_.obs) {
        options_.obs = [](int port, const std::string& password) {
            auto client = std::make_shared<obsws::OBSClient>("127.0.0.1", port, password);
            client->connect();
            return client;
        };
    }
    if (!options_.meld) {
        options_.meld = [](int port) {
            auto channel =
                std::make_shared<meld::MeldChannel>("ws://127.0.0.1:" + std::to_string(port));
            channel->connect();
            return channel;
        };
    }
    obs_dir_ = options_.obs_dir ? *options_.obs_dir : obsconfig::obs_config_dir();
    // An option that is set but holds an empty path means no ffmpeg and is kept as such; only an
    // unset option falls back to app_ffmpeg(). Finding none there also ends as an empty path.
    ffmpeg_ = options_.ffmpeg ? *options_.ffmpeg : app_ffmpeg().value_or(fs::path());
    client_ = make_client(*settings_, options_);
}

// Closes the connections but does not wait for background pipelines. Those hold their own copies,
// the shared client and the shared counter, so they can outlive the engine.
Engine::~Engine() {
    drop_obs();
    drop_meld();
}

void Engine::notify(const std::string& message) const {
    try {
        options_.notify(message);
    } catch (const std::exception& error) {
        // A sink that fails must not turn a saved clip into a failed one.
        print_line(std::string("notify: ") + error.what());
    }
}

bool Engine::linked() const {
    return client_->linked().has_value();
}

// Values outside 0 to 1,000,000 become 0, which keeps the cast to int from changing the number: -1
// and 1,000,001 both give 0, while 1,000,000 stays. ensure_websocket_config treats a port of 0 as
// not set.
int Engine::setting_int(const char* key) const {
    const long long value = settings_->number(key);
    return value < 0 || value > 1'000'000 ? 0 : static_cast<int>(value);
}

Prefs Engine::prefs() const {
    Prefs prefs;
    prefs.layout = settings_->text("layout");
    prefs.style = settings_->text("style");
    prefs.font = settings_->text("font");
    return prefs;
}

// OBS wins when both applications are there. A client already held counts without probing its
// port. The result is also stored, because retry_pending goes by mode() and does not probe again.
Mode Engine::detect() {
    Mode found = Mode::none;
    if (obs_.load() || options_.port_open(setting_int("obs_port"))) {
        found = Mode::obs;
    } else if (meld_.load() || options_.port_open(setting_int("meld_port"))) {
        found = Mode::meld;
    }
    mode_.store(found);
    return found;
}

void Engine::drop_obs() {
    // The exchange hands the pointer to one caller only, so two threads dropping at once do not
    // both close it. A thread still holding its own shared pointer keeps the object alive.
    if (auto client = obs_.exchange(nullptr)) {
        client->close();
    }
}

void Engine::drop_obs(const std::shared_ptr<obsws::OBSClient>& client) {
    if (!client) {
        return;
    }
    // A failed compare-exchange overwrites its first argument with the current value, so it works
    // on a copy. The client passed in is closed either way, and a replacement made by another
    // thread stays.
    auto expected = client;
    obs_.compare_exchange_strong(expected, nullptr);
    client->close();
}

void Engine::drop_meld() {
    if (auto channel = meld_.exchange(nullptr)) {
        channel->close();
    }
}

std::string Engine::saved_message(const fs::path& saved, int seconds) const {
    // A Replay Buffer started moments ago holds less than the length asked
    // for: the message says what the clip really holds.
    const auto duration =
        probe_duration(saved, ffmpeg_.empty() ? std::nullopt : std::optional<fs::path>(ffmpeg_));
    // With 60 seconds asked for, a probed 20.4 is reported as shorter, while 59.3 is not, since
    // 59.3 + 1 exceeds 60: the last second is tolerance. Less than 0.5 would round to 0 and, like
    // a failed probe, gives the message with the length asked for.
    if (duration && *duration >= 0.5 && *duration + 1 < seconds) {
        // Adding 0.5 before the cast rounds to the nearest second: 20.4 gives 20 and 20.5 gives
        // 21.
        const auto held = static_cast<long long>(*duration + 0.5);
        return notices::fill(notices::saved_shorter, std::to_string(held));
    }
    return notices::fill(notices::saved, std::to_string(seconds));
}

// Checks for an application and a linked device before it saves anything, then saves, notifies and
// runs the pipeline. The lock lasts until the return: with `wait` through the whole pipeline,
// without it only until the job is handed over. meld_watch_once tries the same lock and skips its
// pass while it is held.
json Engine::clip_that(bool wait) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) {
        notify(std::string(notices::busy));
        return json{{"status", "busy"}};
    }

    const Mode mode = detect();
    if (mode == Mode::none) {
        notify(std::string(notices::no_app) +
               (restart_needed_.load() ? std::string(notices::no_app_restart) : std::string()));
        return json{{"status", "no_app"}};
    }
    if (!linked()) {
        notify(std::string(notices::not_linked));
        return json{{"status", "not_linked"}};
    }

    fs::path saved;
    try {
        saved = mode == Mode::obs ? obs_clip() : meld_clip();
    } catch (const std::exception& error) {
        std::string text = error.what();
        if (mode == Mode::obs) {
            // Only OBS is dropped here, since meld_clip already discards its channel when the
            // recording request fails.
            drop_obs(); // the next attempt reconnects
            // "The server" would read as Kestrune's service.
            if (const auto* transport = dynamic_cast<const TransportError*>(&error);
                transport != nullptr && transport->kind() == TransportKind::closed) {
                text = std::string(notices::obs_closed_connection);
            }
        }
        notify(notices::fill(notices::save_failed, text));
        return json{{"status", "error"}, {"error", text}};
    }

    const int seconds = setting_int("seconds");
    notify(saved_message(saved, seconds));
    const std::string scene = to_string(mode);
    // The stream's state is asked for here, on the calling thread, because the background job has
    // no engine to ask through. A Meld clip gets the default: no cap and nothing kept for later.
    const LiveUpload live = mode == Mode::obs ? live_upload() : LiveUpload{};
    if (live.kbps) {
        notify(notices::fill(notices::uploading_gently,
                             live::rate_text(static_cast<long long>(*live.kbps))));
    }
    if (wait) {
        return run_pipeline(*client_, options_.notify, options_.ready, saved, seconds, scene,
                            prefs(), ffmpeg_, live);
    }
    // The thread holds copies and the client, never the engine or the lock.
    in_background([client = client_, notify = options_.notify, ready = options_.ready,
                   ffmpeg = ffmpeg_, prefs = prefs(), saved, seconds, scene, live] {
        (void)run_pipeline(*client, notify, ready, saved, seconds, scene, prefs, ffmpeg, live);
    });
    // "started" says only that the job was handed over. Its outcome reaches the user through
    // notify or ready.
    return json{{"status", "started"}, {"src", saved.string()}};
}

void Engine::in_background(std::function<void()> job) {
    // Counted before the thread exists, so background_jobs() already includes the job when this
    // method returns.
    background_->fetch_add(1);
    std::thread([job = std::move(job), count = background_] {
        try {
            job();
        } catch (...) {
            // run_pipeline catches what the pipeline throws; nothing may end the program.
        }
        // Runs after the catch, so a job that throws is counted down too. The thread owns a share
        // of the counter, which therefore stays valid after the engine is gone.
        count->fetch_sub(1);
    }).detach();
}

std::vector<JobOutcome> Engine::retry_pending() {
    if (!linked()) {
        return {};
    }
    const LiveUpload live = mode() == Mode::obs ? live_upload() : LiveUpload{};
    if (live.keep_for_later) {
        return {}; // nothing goes out until the stream stops
    }
    try {
        // The client is shared with other threads and const, so the cap goes on a copy that lasts
        // for this pass.
        Kestrune client = *client_;
        client.set_upload_kbps(live.kbps);
        PassState pass;
        pass.live = live.live;
        return client.retry_pending(ffmpeg_, &pass);
    } catch (const std::exception& error) {
        options_.log(std::string("retry_pending: ") + error.what());
        return {};
    }
}

// The type is tested before the number is read, so a missing or non-integer "http" means no
// refusal. An "error" outcome with 401 matches; one with 500 does not.
bool Engine::link_refused(const json& outcome) {
    if (!outcome.is_object()) {
        return false;
    }
    const auto status = outcome.find("status");
    const auto http = outcome.find("http");
    return status != outcome.end() && *status == "error" && http != outcome.end() &&
           http->is_number_integer() && http->get<long long>() == 401;
}

// The first formatted file takes precedence over the raw clip: raw "/v/a.mp4" with formatted
// ["/v/a_short.mp4"] names "a_short.mp4". With neither present the name is empty.
std::string Engine::ready_message(const json& outcome) {
    std::string shown;
    if (const auto raw = outcome.find("raw"); raw != outcome.end() && raw->is_string()) {
        shown = raw->get<std::string>();
    }
    if (const auto formatted = outcome.find("formatted");
        formatted != outcome.end() && formatted->is_array() && !formatted->empty() &&
        formatted->front().is_string()) {
        shown = formatted->front().get<std::string>();
    }
    return notices::fill(notices::ready,
                         platform::utf8_text(platform::utf8_path(shown).filename()));
}

// Works in two stages with separate try blocks: first the outcome, then its message. A sink that
// throws therefore cannot change the outcome that is returned.
json run_pipeline(const Kestrune& client, const Engine::Notify& notify, const Engine::Notify& ready,
                  const fs::path& clip, int seconds, const std::string& scene, const Prefs& prefs,
                  const fs::path& ffmpeg, const LiveUpload& live) {
    json outcome;
    try {
        if (live.keep_for_later) {
            KeptClip kept = client.keep_clip(clip, seconds, scene, prefs, ffmpeg);
            outcome = client.keep_for_later(kept);
        } else {
            // The cap is set on a copy, so it applies to this clip and leaves the shared client as
            // it was.
            Kestrune capped = client;
            capped.set_upload_kbps(live.kbps);
            outcome = capped.process(clip, seconds, scene, prefs, ffmpeg);
        }
    } catch (const std::exception& error) {
        // No raw clip, or a re-encode that failed: OBS's or Meld's own file
        // (or the raw copy) stays where it is; say so instead of ending the thread.
        outcome = json{{"status", "error"}, {"raw", clip.string()}, {"error", error.what()}};
    }
    // Gives an empty string for a missing or non-string member, so an outcome without a usable
    // status falls through to the last branch below.
    const auto text = [&outcome](const char* key) {
        const auto it = outcome.find(key);
        return it != outcome.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string status = text("status");
    try {
        // The order of the branches matters: a clip kept for after the stream is also "pending",
        // and a refused link is also an "error", so each special case is tested before its general
        // one.
        if (status == "done") {
            ready(Engine::ready_message(outcome));
        } else if (status == "pending" && outcome.value("kept_for_later", false)) {
            notify(std::string(notices::kept_for_later));
        } else if (status == "pending") {
            notify(std::string(notices::offline));
        } else if (Engine::link_refused(outcome)) {
            notify(std::string(notices::kept_until_linked));
        } else {
            const std::string error = text("error");
            notify(notices::fill(notices::kept, error.empty() ? status : error));
        }
    } catch (const std::exception&) {
        // The outcome stands whatever the sink does.
    }
    return outcome;
}

} // namespace kestrune::engine
