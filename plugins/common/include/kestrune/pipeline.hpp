#pragma once

// The clip pipeline's rules that are not methods of the client: constants,
// file names and the error of a failed re-encode. The methods themselves
// (save_raw, shrink_if_needed, wait, download, process, _run_job, _park,
// retry_pending) are declared in client.hpp.

#include "kestrune/errors.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune::pipeline {

inline constexpr double TRIM_TOLERANCE_S = 0.5;
inline constexpr std::uintmax_t MIN_TRIMMED_BYTES = 1000;
// A trim shorter than this (or of no readable length) failed, whatever ffmpeg's exit code.
inline constexpr double MIN_TRIMMED_SECONDS = 1;
inline constexpr std::chrono::seconds TRIM_TIMEOUT{120};
inline constexpr std::chrono::seconds REENCODE_TIMEOUT{600};
inline constexpr double FALLBACK_DURATION_S = 60;
inline constexpr double BITRATE_SAFETY = 0.85;
inline constexpr long long AUDIO_KBPS = 128;
// Below this video bitrate a re-encode gives nothing worth watching.
inline constexpr long long MIN_VIDEO_KBPS = 100;
inline constexpr std::string_view LIMIT_TOO_SMALL_MESSAGE =
    "the service's upload limit is too small for this clip";
inline constexpr double POLL_INTERVAL_S = 5;
inline constexpr double WAIT_TIMEOUT_S = 1800;
inline constexpr std::size_t ERROR_CHARS = 300;
inline constexpr std::string_view NO_SPEECH_NOTE = "No speech detected \u2014 captions skipped";
inline constexpr std::string_view WAIT_TIMEOUT_MESSAGE =
    "clip still processing; it will be fetched on the next start";

// Files of ours left by a run that was ended mid-step (a temporary record, a
// reserved name never filled, a part file) are swept once they are older than
// any running helper could still be using them.
inline constexpr std::chrono::hours LEFTOVER_AGE{1};

// Record keys of a job: one whose clip is still being saved ("state" is
// "saving", with the replay and the seconds to save it from again), the key
// every upload of the job carries, and a job refused because the service no
// longer knows the device, kept until the next link.
inline constexpr const char* STATE_KEY = "state";
inline constexpr std::string_view SAVING_STATE = "saving";
inline constexpr const char* IDEMPOTENCY_KEY = "idempotency_key";
inline constexpr const char* WAITING_FOR_LINK_KEY = "waiting_for_link";
// A clip made while OBS was streaming, kept to upload once the stream ends;
// "reason" says so to whoever reads the record.
inline constexpr const char* AFTER_STREAM_KEY = "after_stream";
inline constexpr const char* REASON_KEY = "reason";
inline constexpr std::string_view AFTER_STREAM_REASON = "kept until the stream ends";

// A new job's idempotency key: 128 random bits in hex.
std::string new_idempotency_key();
// The job's key: its own, or for a job parked before jobs had one, a key made
// from its raw path and creation time, the same on every try.
std::string idempotency_key(const json& job);

// Removes what runs ended mid-step left in the output tree `tree` (its
// "Kestrune" folder): temporary files, reserved names never filled (raw clips
// without a job, finished videos), part files and shrunk upload copies, each
// only once it is older than LEFTOVER_AGE. Looks at most once per that age
// (a marker file's time). Never throws.
void sweep_leftovers(const std::filesystem::path& tree,
                     const std::function<void(const std::string&)>& log);

// An outcome whose job stays in "pending": parked for a retry, or refused for
// a device the service no longer knows (its "pending" names the record).
bool stays_parked(const json& outcome);

// The local time written YYYY-MM-DD_HH-MM-SS.
std::string format_stamp(std::chrono::system_clock::time_point at);

// The job stamp of finished videos and the sidecar, taken from a raw file name:
// every "_raw.mp4" removed; the first 19 characters when at least 19 are left
// and the fifth is "-", else the whole rest.
std::string job_stamp(std::string_view raw_name);

// The first `count` characters (UTF-8 code points) of `text`.
std::string cut_text(std::string_view text, std::size_t count = ERROR_CHARS);

// 400, 401, 403, 413 and 415: the service's refusals that retrying cannot heal.
bool is_final_status(int status);

// Video bitrate of the re-encode in kbit/s for a size limit and a duration:
// the whole part of (limit × 8 / 1000 / duration × 0.85), minus 128.
long long reencode_kbps(std::uint64_t limit, double duration);

// "pending" folder + the raw file's name + ".json".
std::filesystem::path parked_path(const std::filesystem::path& pending_dir,
                                  const std::filesystem::path& raw);

// Where a parked job's previous record is kept: "." + the record's name +
// ".prev", beside it. Parking the job again writes over that file instead of
// making a new one and freeing the old record's disk space.
std::filesystem::path previous_record_path(const std::filesystem::path& record);

// Deletes a job's record and the previous one kept beside it (as far as it can).
void remove_record(const std::filesystem::path& record);

// A job record moved aside because it could not be read or decoded: the same
// name with ".bad" appended (then made unique), which no longer ends in ".json".
std::filesystem::path damaged_path(const std::filesystem::path& record);

// The service's size limit leaves no room for a sane bitrate: final, since
// trying again gives the same answer.
class LimitTooSmall : public std::runtime_error {
  public:
    LimitTooSmall() : std::runtime_error(std::string(LIMIT_TOO_SMALL_MESSAGE)) {}
};

// The wait for a finished clip ran out while the service kept answering: a
// time-out, but not one that says the service is gone.
class StillProcessing : public TimeoutError {
  public:
    using TimeoutError::TimeoutError;
};

// True for a failure that says the service cannot be reached or does not
// answer (time-out, refused, DNS, TLS, network): every further request of a
// retry pass would only wait it out again.
bool is_unreachable(const std::exception& failure);

// A finished video arrived but is not one: not an MP4, cut short, or larger
// than any Short. The job is parked; the next pass fetches it again.
class BadDownload : public DecodeError {
  public:
    using DecodeError::DecodeError;
};

// The re-encode of an over-limit clip failed: ffmpeg could not start, exited
// with an error or ran past its time-out. The pipeline does not turn it into
// an outcome.
class ReencodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace kestrune::pipeline
