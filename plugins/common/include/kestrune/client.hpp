#pragma once

#include "kestrune/errors.hpp"
#include "kestrune/http.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/json_text.hpp"
#include "kestrune/storage.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune {

class DeferredParks;

// Upload size limit when the account reply names none (95 MiB).
inline constexpr std::uint64_t MAX_BYTES_DEFAULT = 99614720;

// Whole-transfer deadlines (http::Request::deadline): a floor, plus the
// transfer's size at the slowest rate still worth waiting for.
inline constexpr std::chrono::seconds PREVIEW_DEADLINE{20};
inline constexpr std::chrono::seconds UPLOAD_DEADLINE_FLOOR{120};
inline constexpr std::chrono::seconds DOWNLOAD_DEADLINE_FLOOR{300};
inline constexpr double TRANSFER_MIN_RATE = 32 * 1024;
// ... and never longer than these, whatever size the transfer declares.
inline constexpr std::chrono::minutes UPLOAD_DEADLINE_CEILING{15};
inline constexpr std::chrono::minutes DOWNLOAD_DEADLINE_CEILING{10};
// A finished video larger than this many times the upload limit is no Short
// (a reply of endless data): the download fails instead of filling the disk.
inline constexpr std::uint64_t VIDEO_SIZE_FACTOR = 4;
// The slowest upload cap taken: below it a large clip would take longer to
// send than any stream lasts (95 MiB at 500 kbit/s is about 27 minutes).
inline constexpr std::uint64_t MIN_UPLOAD_KBPS = 500;

// KESTRUNE_API when set at program start, else the maker's service.
const std::string& default_api();

// The clip preferences a job asks for; empty means "the service's default".
struct Prefs {
    std::string layout;
    std::string style;
    std::string font;
    std::string caption_position;

    // Only the non-empty ones, under "layout", "style", "font", "caption_position".
    json to_json() const;
    static Prefs from_json(const json& object);
};

// A parked job ("raw", "duration", "keep_last", "prefs", "created", then
// "clip_id", "error", "tries" as they are added).
using ClipJob = json;
// The result of one clip: "status" ("done", "pending", "error", "failed",
// "needs_review"), "raw" and the keys of that status.
using JobOutcome = json;

// A retry pass's next parked job, got ready ahead of its turn.
class LookAhead {
  public:
    virtual ~LookAhead() = default;
    // Runs while the service answers an upload, which takes longer than the
    // disk takes to give the next job. Never throws.
    virtual void prepare() noexcept = 0;
    // Lets go of what prepare() holds (the job's lock) before a step that can
    // take long, so other passes are not kept from that job meanwhile.
    virtual void release() noexcept = 0;
};

// What the jobs of one retry pass, and the new clip after it, share.
struct PassState {
    // The account's upload limit, asked for once.
    std::optional<std::uint64_t> upload_limit;
    // A job failed because the service cannot be reached or does not answer
    // (pipeline::is_unreachable): the pass stops and leaves the rest parked.
    bool unreachable = false;
    // The service refused the device (401): every further job would be
    // refused too, so they wait, parked, for the next link.
    bool unlinked = false;
    // While a retry pass runs: where its jobs' re-parks go to be written in
    // batches. Null: every park is written durably at once.
    DeferredParks* deferred_parks = nullptr;
    // While a retry pass runs its parked jobs: the next one's look-ahead.
    LookAhead* look_ahead = nullptr;
    // OBS is streaming: the clips kept for after the stream stay parked.
    bool live = false;
    // The caller has no use for the pass's outcomes (--process tells only
    // its new clip's): retry_pending keeps none, so its memory does not grow
    // with the queue.
    bool drop_outcomes = false;
};

// A new clip whose raw clip is saved, recorded in "pending" and locked, and
// not yet run (see Kestrune::keep_clip).
struct KeptClip {
    ClipJob job;
    std::filesystem::path record;
    std::optional<JobLock> lock;
    bool recorded = false;
    // The clip's flush to the disk, then its record rewritten as saved and
    // the "saved" line, on a thread of their own while the upload starts.
    // Gives whether the clip is on the disk; run_clip waits for it before
    // anything else records the job, and so does the destructor.
    std::future<bool> durable;
    // What the record said while the clip was being saved, for a job whose
    // clip could not be flushed: it stays a job to finish saving.
    ClipJob saving;
};

struct OutputDirs {
    std::filesystem::path raw;
    std::filesystem::path formatted;
    std::filesystem::path pending;
};

struct RawClip {
    std::filesystem::path path;
    double duration = 0;
    bool trimmed = false;
};

using SleepFn = std::function<void(double seconds)>;
using ClockFn = std::function<double()>;
using LogSink = std::function<void(const std::string& line)>;
// A clip's stage as it changes: "uploading" (with the percent sent so far),
// "processing" (the service makes the Short) or "downloading".
using ProgressSink = std::function<void(const std::string& stage, std::optional<int> percent)>;

// The service client: every request of the executable to the maker's service,
// the clip pipeline and device linking. Holds no lock and no connection; each
// call reads the device record afresh.
class Kestrune {
  public:
    struct Options {
        std::optional<std::string> api;            // default: default_api()
        std::optional<TokenStore> store;           // default: the user's device record
        std::optional<std::filesystem::path> root; // default: ~/Videos
        LogSink log;                               // default: standard output
        std::string source = "obs";
    };

    Kestrune();
    explicit Kestrune(Options options);

    const std::string& api() const { return api_; }
    const TokenStore& store() const { return store_; }
    const std::filesystem::path& root() const { return root_; }
    const std::string& source() const { return source_; }
    void set_log(LogSink log) { log_ = std::move(log); }
    void log(const std::string& line) const;
    // Where a clip's stages go; none by default.
    void set_progress(ProgressSink progress) { progress_ = std::move(progress); }
    void progress(const std::string& stage, std::optional<int> percent = std::nullopt) const;

    // Caps every clip upload at this many kbit/s from now on (raised to
    // MIN_UPLOAD_KBPS, at most 10 Gbit/s); none: uploads go as fast as the link does.
    void set_upload_kbps(std::optional<std::uint64_t> kbps);
    std::optional<std::uint64_t> upload_kbps() const { return upload_kbps_; }

    // Replaces the clock and sleep of the waiting loops (tests).
    void set_time(SleepFn sleep, ClockFn clock);

    std::optional<DeviceRecord> linked() const { return store_.load(); }
    void unlink() const { store_.clear(); }

    // --- the service's endpoints (service_api.cpp) -------------------------
    // Each throws ApiError for an HTTP error status, TransportError when no
    // reply came, DecodeError for a reply that is not JSON.
    json me() const;
    // With an `idempotency_key`, it goes with the upload as "Idempotency-Key".
    json upload(const std::filesystem::path& file, double duration, std::optional<int> keep_last,
                const Prefs& prefs, const std::string& idempotency_key = {}) const;
    // upload, with a refusal given back instead of thrown: a retry pass meets
    // one per parked job while the service is down, and a throw costs more
    // than the rest of the job's own work.
    // `on_sent` runs once the clip is sent (see http::Request::on_sent).
    std::variant<json, ApiError> _try_upload(const std::filesystem::path& file, double duration,
                                             std::optional<int> keep_last, const Prefs& prefs,
                                             std::function<void()> on_sent = {},
                                             const std::string& idempotency_key = {}) const;
    std::filesystem::path preview(const std::string& layout, const std::string& style,
                                  const std::string& font, const std::string& caption_position,
                                  const std::filesystem::path& destination) const;
    // The clip's status reply ("status", and the videos once "done").
    json clip_status(const std::string& clip_id) const;
    // The chat command's settings; with `settings`, they are changed first.
    json chat_command(const std::optional<json>& settings = std::nullopt) const;
    // The chat triggers waiting for this device ({"triggers": [...]}).
    json triggers() const;
    // The newest desktop release, asked without the device's token.
    json latest_release(const std::string& user_agent, int timeout) const;

    // The User-Agent of API requests, e.g. "kestrune-addon/0.1.0 (obs)".
    std::string user_agent() const;
    // The base URL put before a value that begins with "/".
    std::string absolute(const std::string& url) const;

    // --- output tree ------------------------------------------------------
    OutputDirs dirs() const;
    // The "pending" folder alone (made when missing): what parking a job needs.
    std::filesystem::path pending_dir() const;
    // Its path, without making sure it is there.
    std::filesystem::path pending_path() const;
    std::filesystem::path meta_dir() const;

    // --- clip pipeline ----------------------------------------------------
    // The free functions and constants are in ffmpeg.hpp and pipeline.hpp. An `ffmpeg` argument
    // that is absent means which_ffmpeg(); an empty path means "no ffmpeg".

    // Saves the raw clip into "raw" (the name reserved atomically): a stream
    // copy of the last `seconds` when ffmpeg can, else a plain copy.
    // reserve_raw and save_raw_into are its two steps.
    RawClip save_raw(const std::filesystem::path& source, int seconds, std::string_view scene = "",
                     std::optional<std::chrono::system_clock::time_point> at = std::nullopt,
                     const std::optional<std::filesystem::path>& ffmpeg = std::nullopt) const;
    // The raw clip's name in "raw", taken at once as an empty file.
    std::filesystem::path
    reserve_raw(std::string_view scene,
                std::optional<std::chrono::system_clock::time_point> at = std::nullopt) const;
    // Saves the clip into `raw` (a reserved name, or a partial file of an
    // earlier try, which it replaces). A trim counts only when the file plays.
    // The caller flushes it to the disk before a record names it as saved.
    RawClip save_raw_into(const std::filesystem::path& raw, const std::filesystem::path& source,
                          int seconds,
                          const std::optional<std::filesystem::path>& ffmpeg = std::nullopt) const;
    // The raw path, or a re-encoded ".upload.mp4" copy when the clip is over
    // `limit`. ApiError 413 without ffmpeg; pipeline::ReencodeError when ffmpeg fails.
    std::filesystem::path
    shrink_if_needed(const std::filesystem::path& raw, std::uint64_t limit,
                     const std::optional<std::filesystem::path>& ffmpeg = std::nullopt) const;
    // Polls the clip status through set_time's sleep and clock until the
    // service has finished; TimeoutError when `timeout` seconds pass first.
    json wait(const std::string& clip_id, double timeout = 1800, double interval = 5) const;
    // Streams every finished video into "formatted" (through ".part" files)
    // and writes the sidecar; gives the video paths.
    // With `job`, the names reserved in "formatted" are kept in it (and its
    // record) before they are taken, so a resumed job reuses them instead of
    // leaving empty files, and keeps a video it had downloaded already.
    // A video that is not an MP4 playing to its end, or is over
    // `max_video_bytes`, fails as pipeline::BadDownload.
    std::vector<std::filesystem::path>
    download(const json& final_reply, const std::filesystem::path& raw, const std::string& layout,
             ClipJob* job = nullptr,
             std::uint64_t max_video_bytes = VIDEO_SIZE_FACTOR * MAX_BYTES_DEFAULT) const;
    // One new clip: save_raw, then the job, recorded in "pending" and locked
    // (JobLock) while it runs, removed once its outcome is final.
    JobOutcome process(const std::filesystem::path& source, int seconds, std::string_view scene,
                       const Prefs& prefs,
                       const std::optional<std::filesystem::path>& ffmpeg = std::nullopt) const;
    // process in two steps, so a caller can keep the clip before anything
    // touches the network: the job recorded in "pending" (as being saved) and
    // locked, then save_raw; its flush, the record rewritten as saved and the
    // "saved" line follow on another thread (KeptClip::durable) ...
    KeptClip keep_clip(const std::filesystem::path& source, int seconds, std::string_view scene,
                       const Prefs& prefs,
                       const std::optional<std::filesystem::path>& ffmpeg = std::nullopt) const;
    // ... then its run, whose upload starts without waiting for the flush; the
    // record is removed once the outcome is final. With a pass whose
    // deferred_parks is set, a re-park joins that batch (commit it before
    // telling the outcome).
    JobOutcome run_clip(KeptClip& clip,
                        const std::optional<std::filesystem::path>& ffmpeg = std::nullopt,
                        PassState* pass = nullptr) const;
    // Runs a job to its outcome, parking it for failures that can heal. Other
    // failures (a failed re-encode, a reply that is not JSON) park it too and
    // are then rethrown. `pass`, when given, supplies and keeps the upload
    // limit and notes an unreachable service. `before_record`, when given,
    // runs before the job's record is first written or its upload answered.
    JobOutcome _run_job(ClipJob& job,
                        const std::optional<std::filesystem::path>& ffmpeg = std::nullopt,
                        PassState* pass = nullptr,
                        const std::function<void()>& before_record = {}) const;
    // Writes the job (error cut to 300 characters, one more try) to "pending";
    // in a retry pass the write may be one of a batch (PassState::deferred_parks).
    std::filesystem::path _park(ClipJob& job, const std::exception& failure,
                                PassState* pass = nullptr) const;
    // One pass over "pending", oldest first: skips jobs another live process
    // holds, moves damaged records aside, drops jobs whose raw clip is gone.
    // Asks for the account once, and stops at the first job that finds the
    // service unreachable: the jobs after it stay parked untouched. Re-parks
    // go to the pass's deferred_parks when set (the caller commits them),
    // else to batches committed before this returns.
    std::vector<JobOutcome>
    retry_pending(const std::optional<std::filesystem::path>& ffmpeg = std::nullopt,
                  PassState* pass = nullptr) const;

    // The new clip kept, parked until a run that is not live uploads it, with
    // nothing sent now: OBS is streaming and the streamer wants the uplink for
    // the stream. Its outcome is "pending" with "kept_for_later".
    JobOutcome keep_for_later(KeptClip& clip) const;

    // --- device linking ---------------------------------------------------
    // Asks for a device code (no authorization); failures reach the caller.
    json link_start(const std::string& name) const;
    // Polls one code (a start reply) until the service approves it, and gives
    // the device record (not yet saved). Nothing once the code's time is up
    // (its "expires_in", 900 s when absent, less 5 s) or `stop` says so. A
    // pending code is polled at its interval, "slow_down" adds 5 s, and a poll
    // without a reply, or a 5xx or 429, doubles the pause (a minute at most).
    // Throws ApiError for a code denied, expired or otherwise refused,
    // DecodeError for a reply that is no usable device record.
    std::optional<DeviceRecord> link_poll(const json& start, const SleepFn& sleep,
                                          const ClockFn& clock,
                                          const std::function<bool()>& stop = {}) const;
    // link_poll on set_time's sleep and clock for at most `timeout` seconds,
    // then saves and gives the device record. Throws TimeoutError "link code
    // expired; start again" when the time is up, ApiError for a refusal.
    json link_wait(const json& start, double timeout = 900) const;
    // Seconds between polls a start reply asks for: its "interval", at least 5.
    static int link_interval(const json& start);
    // A whole-number field of a start reply, or `fallback` when absent or not a number.
    static int link_seconds(const json& start, const char* key, int fallback);
    // The "error" code in the body of a refused poll ("slow_down", ...), or empty.
    static std::string link_error(const json& body);

    // Begins reading the token on a thread of its own when this run will have
    // to ask the credential store for it (a few round trips on the session
    // bus); the first request that needs it then waits only for what is left.
    // A run calls this before it loads libraries on other threads: a thread
    // made while another one loads a library waits until that is done.
    void read_token_ahead() const;

  private:
    // Tests reach the generic request to drive paths no endpoint method has
    // (the reference service's redirects) and short time-outs.
    friend struct ClientTestAccess;

    // One JSON request; the decoded reply (an empty object for an empty body).
    // Throws ApiError for an HTTP error status, TransportError when no reply.
    json _req(const std::string& method, const std::string& path,
              const std::optional<json>& body = std::nullopt, const http::Headers& extra = {},
              bool auth = true, int timeout = 60) const;
    // One poll of a device code.
    json _poll_device(const json& device_code) const;

    // A token read begun by read_token_ahead, for the request that takes it.
    struct TokenAhead;

    std::string api_;
    TokenStore store_;
    std::filesystem::path root_;
    LogSink log_;
    ProgressSink progress_;
    std::string source_;
    SleepFn sleep_;
    ClockFn clock_;
    std::shared_ptr<TokenAhead> ahead_; // copies share it
    std::optional<std::uint64_t> upload_kbps_;

    std::string bearer() const;
    // Fills in the request's Authorization header (put last when it has none).
    void authorize(http::Request& request) const;
    // Writes the job's record (its progress: the clip id, reserved names).
    void _save_progress(const ClipJob& job) const;
    // A job recorded while its clip was being saved, whose run ended before
    // the save did: keeps a whole raw clip, else saves it again from the
    // replay, and records the job as saved. False when neither is left: the
    // job is dropped (one log line). Throws when the save fails again.
    bool _finish_saving(ClipJob& job, const std::optional<std::filesystem::path>& ffmpeg) const;
    // The record of a job whose clip is saved ("raw", "duration", "keep_last",
    // "prefs", "created", "idempotency_key").
    static ClipJob _saved_job(const std::string& raw, const RawClip& saved, int seconds, json prefs,
                              json created, const std::string& key);
    JobOutcome _run_job_steps(ClipJob& job, const std::optional<std::filesystem::path>& ffmpeg,
                              PassState* pass, const std::function<void()>& before_record) const;
    // KeptClip::durable's work: see keep_clip.
    bool _make_durable(const std::filesystem::path& raw, const std::filesystem::path& record,
                       const ClipJob& job, bool recorded) const;
};

} // namespace kestrune
