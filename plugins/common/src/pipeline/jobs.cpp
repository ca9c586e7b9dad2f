// One clip job from its saved raw clip to its outcome, parking, and a new clip.
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"

#include <system_error>

namespace kestrune {
namespace fs = std::filesystem;
using namespace pipeline;

namespace {

std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : dump_line(value);
}

json value_or_null(const json& object, const char* key) {
    return object.is_object() && object.contains(key) ? object[key] : json(nullptr);
}

std::uint64_t upload_limit(const json& account) {
    const json limits = value_or_null(account, "limits");
    if (limits.is_object() && limits.contains("max_bytes") && limits["max_bytes"].is_number() &&
        limits["max_bytes"].get<double>() >= 0) {
        return limits["max_bytes"].get<std::uint64_t>();
    }
    return MAX_BYTES_DEFAULT;
}

double seconds_since_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Deletes a shrunk upload copy when it goes out of scope, however the upload ended.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

} // namespace

JobOutcome Kestrune::_run_job(ClipJob& job, const std::optional<fs::path>& ffmpeg,
                              PassState* pass) const {
    const std::string raw_text = job.at("raw").get<std::string>();
    const fs::path raw(raw_text);
    const json prefs_json = value_or_null(job, "prefs");
    const Prefs prefs = Prefs::from_json(prefs_json);
    try {
        if (!job.contains("clip_id") || job["clip_id"].is_null()) {
            const std::uint64_t limit =
                pass != nullptr && pass->upload_limit ? *pass->upload_limit : upload_limit(me());
            if (pass != nullptr) {
                pass->upload_limit = limit;
            }
            const fs::path upload_file = shrink_if_needed(raw, limit, ffmpeg);
            RemoveOnExit shrunk{upload_file != raw ? upload_file : fs::path()};
            const json keep = value_or_null(job, "keep_last");
            const std::optional<int> keep_last =
                keep.is_number() ? std::optional<int>(keep.get<int>()) : std::nullopt;
            const json reply = upload(upload_file, job.value("duration", 0.0), keep_last, prefs);
            if (!reply.is_object() || !reply.contains("clip_id") || reply["clip_id"].is_null()) {
                throw DecodeError("the upload reply has no \"clip_id\"");
            }
            job["clip_id"] = reply["clip_id"];
            log("Kestrune: uploaded (" + text_of(value_or_null(reply, "used_this_month")) + "/" +
                text_of(value_or_null(reply, "limit")) + " this month)");
        }
        const std::string clip_id = text_of(job["clip_id"]);
        const json final_reply = wait(clip_id);
        const std::string status = text_of(final_reply["status"]);
        if (status != "done") {
            const json error = value_or_null(final_reply, "error");
            log("Kestrune: clip " + status + ": " + (error.is_null() ? "" : text_of(error)));
            return json{{"status", status}, {"raw", raw_text}, {"error", error}};
        }
        const std::string asked_layout = prefs.layout;
        const std::vector<fs::path> videos = download(final_reply, raw, asked_layout);
        log("Kestrune: formatted clip saved: " +
            (videos.empty() ? std::string("(none)") : videos.front().string()));
        json formatted = json::array();
        for (const auto& video : videos) {
            formatted.push_back(video.string());
        }
        JobOutcome outcome{{"status", "done"}, {"raw", raw_text}, {"formatted", formatted}};
        const json clips = value_or_null(final_reply, "clips");
        if (clips.is_array()) {
            for (const auto& clip : clips) {
                if (clip.is_object() &&
                    clip.value("captions", json(nullptr)) == "skipped_no_speech") {
                    outcome["note"] = std::string(NO_SPEECH_NOTE);
                    break;
                }
            }
        }
        return outcome;
    } catch (const ApiError& refused) {
        if (is_final_status(refused.status())) {
            log(std::string("Kestrune: ") + refused.what());
            return json{{"status", "error"},
                        {"raw", raw_text},
                        {"error", refused.what()},
                        {"http", refused.status()}};
        }
        return json{
            {"status", "pending"}, {"raw", raw_text}, {"pending", _park(job, refused).string()}};
    } catch (const TransportError& failure) {
        // Network, time-outs (the wait's own as well), protocol errors.
        if (pass != nullptr && is_unreachable(failure)) {
            pass->unreachable = true;
        }
        return json{
            {"status", "pending"}, {"raw", raw_text}, {"pending", _park(job, failure).string()}};
    } catch (const std::system_error& failure) {
        // File-system errors: a full disk while downloading, a folder that
        // cannot be written (std::filesystem::filesystem_error is one of them).
        return json{
            {"status", "pending"}, {"raw", raw_text}, {"pending", _park(job, failure).string()}};
    } catch (const std::exception& failure) {
        // Not an outcome (a failed re-encode, a reply that is not JSON): the
        // caller reports it, but the job stays parked so it is not lost.
        try {
            _park(job, failure);
        } catch (const std::exception&) {
            // Parking itself failed (the disk is full): the original failure matters more.
        }
        throw;
    }
}

fs::path Kestrune::_park(ClipJob& job, const std::exception& failure) const {
    const fs::path path = parked_path(dirs().pending, fs::path(job.at("raw").get<std::string>()));
    const std::string message = failure.what();
    job["error"] = cut_text(message, ERROR_CHARS);
    const json tries = value_or_null(job, "tries");
    job["tries"] = (tries.is_number_integer() ? tries.get<long long>() : 0) + 1;
    platform::write_file_atomic(path, dump_line(job), false);
    log("Kestrune: queued for retry (" + message + ")");
    return path;
}

JobOutcome Kestrune::process(const fs::path& source, int seconds, std::string_view scene,
                             const Prefs& prefs, const std::optional<fs::path>& ffmpeg) const {
    KeptClip clip = keep_clip(source, seconds, scene, prefs, ffmpeg);
    return run_clip(clip, ffmpeg);
}

KeptClip Kestrune::keep_clip(const fs::path& source, int seconds, std::string_view scene,
                             const Prefs& prefs, const std::optional<fs::path>& ffmpeg) const {
    const RawClip saved = save_raw(source, seconds, scene, std::nullopt, ffmpeg);
    log("Kestrune: saved " + saved.path.string());
    KeptClip clip;
    clip.job = ClipJob{{"raw", saved.path.string()},
                       {"duration", saved.duration},
                       {"keep_last", saved.trimmed ? json(nullptr) : json(seconds)},
                       {"prefs", prefs.to_json()},
                       {"created", seconds_since_epoch()}};

    // Recorded in "pending" (as a parked job) before the first network step and
    // locked while it runs, so a process ended mid-job leaves a job the next
    // pass of retry_pending resumes, and no other pass takes it meanwhile.
    clip.record = parked_path(dirs().pending, saved.path);
    try {
        clip.lock = JobLock::try_acquire(clip.record);
        platform::write_file_atomic(clip.record, dump_line(clip.job), false);
        clip.recorded = true;
    } catch (const std::exception& failure) {
        log(std::string("Kestrune: could not record the job before upload: ") + failure.what());
    }
    return clip;
}

JobOutcome Kestrune::run_clip(KeptClip& clip, const std::optional<fs::path>& ffmpeg,
                              PassState* pass) const {
    const JobOutcome outcome = _run_job(clip.job, ffmpeg, pass);
    if (clip.recorded && outcome.value("status", "") != "pending") {
        std::error_code ignored;
        fs::remove(clip.record, ignored);
    }
    return outcome;
}

} // namespace kestrune
