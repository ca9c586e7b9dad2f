// One clip job from its saved raw clip to its outcome, parking, and a new clip.
#include "kestrune/client.hpp"
#include "kestrune/deferred_parks.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/job_lock.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <system_error>
#include <variant>

namespace kestrune {
namespace fs = std::filesystem;
using namespace pipeline;

namespace {

std::uint64_t upload_limit(const json& account) {
    const double limit = number_or(member_or_null(account, "limits"), "max_bytes", -1);
    if (limit < 0) {
        return MAX_BYTES_DEFAULT;
    }
    // Beyond 2^53 bytes the exact value no longer matters, and the cast stays defined.
    constexpr double most = 9007199254740992.0;
    return static_cast<std::uint64_t>(std::min(limit, most));
}

// The "keep_last" of a job record: whole seconds in the range of int, or none.
std::optional<int> keep_last_of(const ClipJob& job) {
    constexpr long long none = std::numeric_limits<long long>::min();
    const long long seconds = int_or(job, "keep_last", none);
    if (seconds == none || seconds < std::numeric_limits<int>::min() ||
        seconds > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(seconds);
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

// The batched re-parks of a pass are committed, and the next job's look-ahead
// let go, before a step that can take long, so other passes are not kept from
// those jobs meanwhile. An upload is not such a step: a failing one is
// answered at once, a slow one is bounded by its deadline, and after a good
// one comes the wait, which lets go.
void before_long_step(PassState* pass) {
    if (pass == nullptr) {
        return;
    }
    if (pass->look_ahead != nullptr) {
        pass->look_ahead->release();
    }
    if (pass->deferred_parks != nullptr) {
        pass->deferred_parks->commit();
    }
}

// What the upload does once the clip is sent: the pass's next job is got ready.
std::function<void()> look_ahead_once_sent(PassState* pass) {
    if (pass == nullptr || pass->look_ahead == nullptr) {
        return {};
    }
    return [ahead = pass->look_ahead] { ahead->prepare(); };
}

// Waits for a new clip's flush and its record, once. A clip not known to be
// on the disk keeps its saving keys, so a park leaves a job to finish saving.
void settle_kept(KeptClip& clip) {
    if (clip.durable.valid() && !clip.durable.get()) {
        clip.job.update(clip.saving);
    }
}

} // namespace

void Kestrune::_save_progress(const ClipJob& job) const {
    try {
        platform::write_file_atomic(
            parked_path(pending_dir(), platform::utf8_path(text_or(job, "raw"))), dump_line(job),
            false);
    } catch (const std::exception& failure) {
        log(std::string("Kestrune: could not record the job's progress: ") + failure.what());
    }
}

JobOutcome Kestrune::_run_job(ClipJob& job, const std::optional<fs::path>& ffmpeg, PassState* pass,
                              const std::function<void()>& before_record) const {
    const bool had_progress =
        !member_or_null(job, "clip_id").is_null() || !member_or_null(job, "reserved").is_null();
    JobOutcome outcome = _run_job_steps(job, ffmpeg, pass, before_record);
    const bool saved_progress =
        !member_or_null(job, "clip_id").is_null() || !member_or_null(job, "reserved").is_null();
    if (!had_progress && saved_progress && !stays_parked(outcome)) {
        // The progress this run recorded is of no use once the outcome is final.
        remove_record(parked_path(pending_dir(), platform::utf8_path(text_or(job, "raw"))));
    }
    return outcome;
}

JobOutcome Kestrune::_run_job_steps(ClipJob& job, const std::optional<fs::path>& ffmpeg,
                                    PassState* pass,
                                    const std::function<void()>& before_record) const {
    const auto settle = [&before_record] {
        if (before_record) {
            before_record();
        }
    };
    const std::string raw_text = text_or(job, "raw");
    const fs::path raw = platform::utf8_path(raw_text);
    const Prefs prefs = Prefs::from_json(member_or_null(job, "prefs"));
    // Parks the job for a failure that can heal; when even that fails (the
    // pending folder cannot be written), the raw clip is still kept.
    auto park = [&](const std::exception& failure) -> JobOutcome {
        settle();
        job.erase(WAITING_FOR_LINK_KEY);
        try {
            return json{{"status", "pending"},
                        {"raw", raw_text},
                        {"pending", _park(job, failure, pass).string()}};
        } catch (const std::exception& unparked) {
            log(std::string("Kestrune: cannot queue the clip for retry: ") + unparked.what());
            return json{{"status", "error"},
                        {"raw", raw_text},
                        {"error", std::string("Clip kept locally (") + failure.what() +
                                      "); it cannot be queued for retry: " + unparked.what()}};
        }
    };
    // A refusal ends the job when retrying cannot change the answer. A device
    // the service no longer knows is the exception: the clip waits, parked,
    // until the device is linked again.
    auto refused_outcome = [&](const ApiError& refused) -> JobOutcome {
        settle();
        if (refused.status() == 401) {
            log(std::string("Kestrune: ") + refused.what());
            if (pass != nullptr) {
                pass->unlinked = true;
            }
            JobOutcome outcome{
                {"status", "error"}, {"raw", raw_text}, {"error", refused.what()}, {"http", 401}};
            try {
                job[WAITING_FOR_LINK_KEY] = true;
                outcome["pending"] = _park(job, refused, pass).string();
            } catch (const std::exception& unparked) {
                log(std::string("Kestrune: cannot queue the clip for retry: ") + unparked.what());
            }
            return outcome;
        }
        if (is_final_status(refused.status())) {
            log(std::string("Kestrune: ") + refused.what());
            return json{{"status", "error"},
                        {"raw", raw_text},
                        {"error", refused.what()},
                        {"http", refused.status()}};
        }
        return park(refused);
    };
    try {
        if (member_or_null(job, "clip_id").is_null()) {
            const std::uint64_t limit =
                pass != nullptr && pass->upload_limit ? *pass->upload_limit : upload_limit(me());
            if (pass != nullptr) {
                pass->upload_limit = limit;
            }
            // A re-encode takes minutes. (A size that cannot be read counts as
            // too large; shrink_if_needed then says why.)
            std::error_code unsized;
            fs::path upload_file = raw;
            if (fs::file_size(raw, unsized) > limit || unsized) {
                before_long_step(pass);
                upload_file = shrink_if_needed(raw, limit, ffmpeg);
            }
            RemoveOnExit shrunk{upload_file != raw ? upload_file : fs::path()};
            std::variant<json, ApiError> sent =
                _try_upload(upload_file, number_or(job, "duration", 0.0), keep_last_of(job), prefs,
                            look_ahead_once_sent(pass), idempotency_key(job));
            // The clip was saved (and said so) before its upload is told.
            settle();
            if (const auto* refused = std::get_if<ApiError>(&sent)) {
                return refused_outcome(*refused);
            }
            json& reply = std::get<json>(sent);
            job["clip_id"] = reply["clip_id"];
            log("Kestrune: uploaded (" + shown_text(member_or_null(reply, "used_this_month")) +
                "/" + shown_text(member_or_null(reply, "limit")) + " this month)");
            // Recorded before the first status poll: a run killed from here on
            // resumes with this id instead of uploading the clip again.
            _save_progress(job);
        }
        settle();
        const std::string clip_id = shown_text(job["clip_id"]);
        before_long_step(pass); // the wait and the download take minutes
        progress("processing");
        const json final_reply = wait(clip_id);
        const std::string status = shown_text(final_reply, "status");
        if (status != "done") {
            const json error = member_or_null(final_reply, "error");
            log("Kestrune: clip " + status + ": " + shown_text(final_reply, "error"));
            return json{{"status", status}, {"raw", raw_text}, {"error", error}};
        }
        const std::string asked_layout = prefs.layout;
        const std::uint64_t video_cap =
            VIDEO_SIZE_FACTOR * std::max(MAX_BYTES_DEFAULT, pass != nullptr && pass->upload_limit
                                                                ? *pass->upload_limit
                                                                : MAX_BYTES_DEFAULT);
        progress("downloading");
        const std::vector<fs::path> videos =
            download(final_reply, raw, asked_layout, &job, video_cap);
        log("Kestrune: formatted clip saved: " +
            (videos.empty() ? std::string("(none)") : videos.front().string()));
        json formatted = json::array();
        for (const auto& video : videos) {
            formatted.push_back(video.string());
        }
        JobOutcome outcome{{"status", "done"}, {"raw", raw_text}, {"formatted", formatted}};
        const json clips = member_or_null(final_reply, "clips");
        if (clips.is_array()) {
            for (const auto& clip : clips) {
                if (text_or(clip, "captions") == "skipped_no_speech") {
                    outcome["note"] = std::string(NO_SPEECH_NOTE);
                    break;
                }
            }
        }
        return outcome;
    } catch (const ApiError& refused) {
        return refused_outcome(refused);
    } catch (const TransportError& failure) {
        // Network, time-outs (the wait's own as well), protocol errors.
        if (pass != nullptr && is_unreachable(failure)) {
            pass->unreachable = true;
        }
        return park(failure);
    } catch (const std::system_error& failure) {
        // File-system errors: a full disk while downloading, a folder that
        // cannot be written (std::filesystem::filesystem_error is one of them).
        return park(failure);
    } catch (const BadDownload& failure) {
        return park(failure); // a lying or broken reply: the next pass fetches it again
    } catch (const LimitTooSmall& refused) {
        log(std::string("Kestrune: ") + refused.what());
        return json{{"status", "error"}, {"raw", raw_text}, {"error", refused.what()}};
    } catch (const std::exception& failure) {
        // Not an outcome (a failed re-encode, a reply that is not JSON): the
        // caller reports it, but the job stays parked so it is not lost.
        settle();
        if (dynamic_cast<const UnconfirmedUpload*>(&failure) != nullptr) {
            job["upload_unconfirmed"] = true;
        }
        try {
            _park(job, failure, pass);
        } catch (const std::exception&) {
            // Parking itself failed (the disk is full): the original failure matters more.
        }
        throw;
    }
}

fs::path Kestrune::_park(ClipJob& job, const std::exception& failure, PassState* pass) const {
    const fs::path raw = platform::utf8_path(text_or(job, "raw"));
    // A batch only takes a job whose record is in the folder already.
    fs::path path = parked_path(pending_path(), raw);
    const std::string message = failure.what();
    job["error"] = cut_text(message, ERROR_CHARS);
    const long long tries = int_or(job, "tries", 0);
    job["tries"] = (tries >= 0 && tries < std::numeric_limits<long long>::max() ? tries : 0) + 1;
    const bool deferred = pass != nullptr && pass->deferred_parks != nullptr &&
                          pass->deferred_parks->stage(path, job);
    if (!deferred) {
        path = parked_path(pending_dir(), raw);
        platform::write_file_atomic(path, dump_line(job), false);
    }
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
    const fs::path raw = reserve_raw(scene);
    KeptClip clip;
    clip.record = parked_path(pending_dir(), raw);
    const double created = seconds_since_epoch();
    const std::string key = new_idempotency_key();

    // Recorded in "pending" (as a parked job) before the clip is saved, and
    // locked while it runs: a process ended at any point from here on leaves
    // a job the next pass of retry_pending finishes (saving the clip again
    // from the replay when it must), and no other pass takes it meanwhile.
    clip.saving = ClipJob{
        {STATE_KEY, SAVING_STATE}, {"replay", fs::absolute(source).string()}, {"seconds", seconds}};
    try {
        clip.lock = JobLock::try_acquire(clip.record);
        ClipJob record{{"raw", raw.string()}};
        record.update(clip.saving);
        record["prefs"] = prefs.to_json();
        record["created"] = created;
        record[IDEMPOTENCY_KEY] = key;
        platform::write_file_atomic(clip.record, dump_line(record), false);
        clip.recorded = true;
    } catch (const std::exception& failure) {
        log(std::string("Kestrune: could not record the job before saving: ") + failure.what());
    }

    RawClip saved;
    try {
        saved = save_raw_into(raw, source, seconds, ffmpeg);
    } catch (...) {
        // Nothing was kept, so there is no job: the caller says why.
        std::error_code ignored;
        fs::remove(raw, ignored);
        if (clip.recorded) {
            remove_record(clip.record);
        }
        throw;
    }
    clip.job = _saved_job(raw.string(), saved, seconds, prefs.to_json(), created, key);
    // The flush of a 75 MB clip takes tens of milliseconds that the upload
    // need not wait for: it reads the same bytes from memory. The record says
    // "saving" until the flush is done, so a run ended before then leaves a
    // job that the next pass checks and finishes.
    auto work = [this, raw, record = clip.record, job = clip.job, recorded = clip.recorded] {
        return _make_durable(raw, record, job, recorded);
    };
    try {
        clip.durable = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        std::promise<bool> done; // no thread to spare: here and now
        done.set_value(work());
        clip.durable = done.get_future();
    }
    return clip;
}

bool Kestrune::_make_durable(const fs::path& raw, const fs::path& record, const ClipJob& job,
                             bool recorded) const {
    try {
        platform::flush_file(raw);
    } catch (const std::exception& failure) {
        // The record keeps saying "saving": the next pass checks the clip.
        log(std::string("Kestrune: could not flush the saved clip: ") + failure.what());
        return false;
    }
    if (recorded) {
        try {
            platform::write_file_atomic(record, dump_line(job), false);
        } catch (const std::exception& failure) {
            // The record still says "saving": the next pass finds the whole clip and keeps it.
            log(std::string("Kestrune: could not record the saved clip: ") + failure.what());
        }
    }
    log("Kestrune: saved " + raw.string());
    return true;
}

ClipJob Kestrune::_saved_job(const std::string& raw, const RawClip& saved, int seconds, json prefs,
                             json created, const std::string& key) {
    return ClipJob{{"raw", raw},
                   {"duration", saved.duration},
                   {"keep_last", saved.trimmed ? json(nullptr) : json(seconds)},
                   {"prefs", std::move(prefs)},
                   {"created", std::move(created)},
                   {IDEMPOTENCY_KEY, key}};
}

JobOutcome Kestrune::run_clip(KeptClip& clip, const std::optional<fs::path>& ffmpeg,
                              PassState* pass) const {
    // Its record is on the disk, so a re-park may join the pass's batch; the
    // lock then goes with it until that is committed.
    DeferredParks* deferred = pass != nullptr ? pass->deferred_parks : nullptr;
    if (deferred != nullptr && clip.recorded && clip.lock) {
        deferred->start_job(clip.record, clip.job, std::move(*clip.lock));
        clip.lock.reset();
    }
    const auto settle = [&clip] { settle_kept(clip); };
    JobOutcome outcome;
    try {
        outcome = _run_job(clip.job, ffmpeg, pass, settle);
        settle();
    } catch (...) {
        settle();
        if (deferred != nullptr) {
            deferred->finish_job();
        }
        throw;
    }
    if (clip.recorded && !stays_parked(outcome)) {
        remove_record(clip.record);
    }
    if (deferred != nullptr) {
        deferred->finish_job();
    }
    return outcome;
}

JobOutcome Kestrune::keep_for_later(KeptClip& clip) const {
    const std::string raw_text = text_or(clip.job, "raw");
    settle_kept(clip);
    clip.job[AFTER_STREAM_KEY] = true;
    clip.job[REASON_KEY] = std::string(AFTER_STREAM_REASON);
    try {
        platform::write_file_atomic(clip.record, dump_line(clip.job), false);
    } catch (const std::exception& unparked) {
        log(std::string("Kestrune: cannot keep the clip for later: ") + unparked.what());
        return json{{"status", "error"},
                    {"raw", raw_text},
                    {"error", std::string("Clip kept locally; it cannot be queued to upload "
                                          "after the stream: ") +
                                  unparked.what()}};
    }
    clip.recorded = true;
    log("Kestrune: " + std::string(AFTER_STREAM_REASON));
    return json{{"status", "pending"},
                {"raw", raw_text},
                {"pending", clip.record.string()},
                {"kept_for_later", true}};
}

} // namespace kestrune
