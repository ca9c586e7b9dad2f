#pragma once

#include "kestrune/client.hpp"
#include "kestrune/meld/channel.hpp"
#include "kestrune/meld/clip_folder.hpp"
#include "obsws/obs_client.hpp"
#include "settings/settings.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::engine {

// Replay Buffer length the engine sets in OBS's profile, in seconds.
inline constexpr int REPLAY_SECONDS = 120;
// How long obs_clip waits for OBS to name and finish a new replay file.
inline constexpr double OBS_SAVE_TIMEOUT_S = 30;
inline constexpr double OBS_POLL_S = 0.5;

// What ensure_websocket_config found or did.
enum class WebsocketSetup { ok, restart_obs, close_obs, no_obs };
// The streaming application the last detect() found.
enum class Mode { none, obs, meld };
// What prepare_replay_buffer left behind. `restart_obs`: the profile has the
// Replay Buffer on, but this OBS builds the output only at start-up.
enum class ReplayBuffer { running, started, restart_obs };

// What a clip or a retry pass made now does about the stream: nothing while
// OBS does not stream (or under "full_speed"); a capped upload ("gentle");
// or, under "after_stream", the clip kept until the stream stops.
struct LiveUpload {
    bool live = false;
    bool keep_for_later = false;
    std::optional<std::uint64_t> kbps;
};

const char* to_string(WebsocketSetup setup);
const char* to_string(Mode mode);
const char* to_string(ReplayBuffer state);

// The tray application's core without user interface: finds OBS Studio or
// Meld Studio, keeps OBS's websocket server and Replay Buffer set up, saves a
// clip and runs the clip pipeline on it, uploads clips Meld saved on its own
// and retries parked jobs.
//
// Threads: the status loop, one thread per "Clip that", and detached
// threads that only run the pipeline (they hold the service client, never
// the engine). The connections are shared-owned and swapped atomically, so a
// thread that drops one never frees it under another thread's request.
class Engine {
  public:
    using Notify = std::function<void(const std::string& message)>;
    using ObsFactory =
        std::function<std::shared_ptr<obsws::OBSClient>(int port, const std::string& password)>;
    using MeldFactory = std::function<std::shared_ptr<meld::MeldChannel>(int port)>;
    using PortCheck = std::function<bool(int port)>;

    // Every member left empty takes the real thing.
    struct Options {
        Notify notify;    // default: prints the message
        Notify ready;     // "Your Short is ready: …"; default: notify
        LogSink log;      // the service client's progress lines; default: standard output
        ObsFactory obs;   // default: OBSClient on 127.0.0.1, connected
        MeldFactory meld; // default: MeldChannel on ws://127.0.0.1:<port>, connected
        std::optional<std::filesystem::path> ffmpeg;  // default: app_ffmpeg(); empty: none
        std::optional<std::filesystem::path> obs_dir; // default: obs_config_dir()
        std::function<bool()> obs_running;            // default: obsconfig::obs_running
        SleepFn sleep;                                // default: the real sleep
        ClockFn clock;                                // default: a monotonic clock, seconds
        PortCheck port_open;                          // default: port_open on 127.0.0.1
        std::optional<std::string> api;               // default: the client's
        std::optional<TokenStore> store;              // default: the user's device record
    };

    Engine(std::shared_ptr<settings::Settings> settings, Options options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- OBS -------------------------------------------------------------
    // Keeps "obs_port"/"obs_password" in step with OBS's websocket files and
    // switches the server on while OBS is closed. File errors reach the caller.
    WebsocketSetup ensure_websocket_config();
    // The connected client (made once, with one retry on a password OBS's
    // files know better), Replay Buffer prepared; nothing when no one listens
    // on "obs_port". AuthError and transport errors reach the caller.
    std::shared_ptr<obsws::OBSClient> connect_obs();
    // Starts the Replay Buffer of the connected OBS, switching it on (120 s)
    // in both output modes of the profile when it is off.
    ReplayBuffer prepare_replay_buffer();
    // The path of the last replay OBS saved, or nothing.
    std::optional<std::filesystem::path> obs_last_path();
    // Saves OBS's Replay Buffer; gives the new file once it has stopped growing.
    std::filesystem::path obs_clip();

    // --- Meld Studio -----------------------------------------------------
    // Connects a channel on "meld_port" unless one exists; gives it.
    std::shared_ptr<meld::MeldChannel> connect_meld();
    // Asks Meld for a clip and gives the new file in "meld_clips_dir".
    std::filesystem::path meld_clip();
    // One pass over Meld's clip folder; gives the clips it started uploading.
    std::vector<std::filesystem::path> meld_watch_once();

    // --- both --------------------------------------------------------------
    // Whether a pipeline outcome is the service refusing the device's link
    // (HTTP 401): the job waits until the device is linked again.
    static bool link_refused(const json& outcome);
    // The message for a Short that is ready, naming the file, not its path.
    static std::string ready_message(const json& outcome);

    // "obs" when OBS is connected or listens, else "meld" likewise, else none.
    Mode detect();
    // One "Clip that": {"status": "busy" | "no_app" | "not_linked" | "error"
    // (with "error") | "started" (with "src") | a pipeline outcome's}.
    json clip_that(bool wait = true);
    // One pass of the pipeline's retry queue; empty when not linked or on failure.
    std::vector<JobOutcome> retry_pending();

    // --- while OBS streams (engine_live.cpp) -------------------------------
    // Whether the connected OBS streams now (GetStreamStatus); false without
    // an OBS connection or when OBS does not say.
    bool obs_streaming();
    // The stream's video bitrate in kbit/s from the profile (simple output
    // mode); none when OBS does not give it.
    std::optional<long long> obs_stream_kbps();
    // What clips made now do, from "while_live", "live_upload_kbps" and the stream.
    LiveUpload live_upload();
    // Notes the stream's state (once per status pass); true once when it
    // has stopped since the last call that saw it live.
    bool stream_stopped();

    // --- shared state ------------------------------------------------------
    std::shared_ptr<obsws::OBSClient> obs() const { return obs_.load(); }
    std::shared_ptr<meld::MeldChannel> meld() const { return meld_.load(); }
    // Closes and forgets the OBS client (a request in flight finishes first).
    void drop_obs();
    void drop_meld();
    Mode mode() const { return mode_.load(); }
    bool restart_needed() const { return restart_needed_.load(); }
    // Pipelines running on background threads (folder watch, clip_that(false)).
    int background_jobs() const { return background_->load(); }

    const std::shared_ptr<const Kestrune>& client() const { return client_; }
    settings::Settings& settings() const { return *settings_; }

  private:
    ReplayBuffer prepare_replay_buffer(obsws::OBSClient& client);
    std::optional<std::filesystem::path> last_replay(obsws::OBSClient& client);
    // Forgets `client` when it is still the engine's (another thread may
    // have replaced it meanwhile) and closes it.
    void drop_obs(const std::shared_ptr<obsws::OBSClient>& client);
    std::shared_ptr<obsws::OBSClient> adopt_obs(std::shared_ptr<obsws::OBSClient> client);
    bool linked() const;
    Prefs prefs() const;
    int setting_int(const char* key) const;
    std::optional<std::filesystem::path> meld_folder() const;
    // Starts `job` on a detached thread, counted in background_jobs().
    void in_background(std::function<void()> job);
    void notify(const std::string& message) const;
    // "Clip saved (…s)…" with the length the saved file really has.
    std::string saved_message(const std::filesystem::path& saved, int seconds) const;

    std::shared_ptr<settings::Settings> settings_;
    Options options_;
    std::filesystem::path obs_dir_;
    std::filesystem::path ffmpeg_; // empty: none
    std::shared_ptr<const Kestrune> client_;

    std::atomic<std::shared_ptr<obsws::OBSClient>> obs_;
    std::atomic<std::shared_ptr<meld::MeldChannel>> meld_;
    std::atomic<Mode> mode_{Mode::none};
    std::atomic<bool> restart_needed_{false};
    // One "Clip that" at a time; only ever tried, never waited for.
    std::mutex busy_;

    // The folder watch's bookkeeping: the clips it knows (absent until the
    // first pass) and the sizes the previous pass saw of the others.
    mutable std::mutex watch_mutex_;
    std::optional<meld::Snapshot> known_;
    meld::Snapshot previous_sizes_;

    std::shared_ptr<std::atomic<int>> background_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> was_streaming_{false};
};

// The pipeline step of "Clip that": runs the clip pipeline on `clip` and
// notifies its outcome ("Your Short is ready: <file name>" through `ready`,
// the offline text, or "Clip kept locally (…)"). What the pipeline throws
// becomes an "error" outcome.
json run_pipeline(const Kestrune& client, const Engine::Notify& notify, const Engine::Notify& ready,
                  const std::filesystem::path& clip, int seconds, const std::string& scene,
                  const Prefs& prefs, const std::filesystem::path& ffmpeg,
                  const LiveUpload& live = {});

} // namespace kestrune::engine
