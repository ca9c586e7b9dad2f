// Saving the raw clip: a stream copy of the last N seconds, or a plain copy.
#include "kestrune/client.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/process.hpp"

#include <algorithm>
#include <system_error>

namespace kestrune {
namespace fs = std::filesystem;
using namespace pipeline;

namespace {

// ffmpeg's stream copy of the last `seconds` into `raw`; true when it exits with 0.
bool trim(const fs::path& ffmpeg, const fs::path& source, int seconds, const fs::path& raw) {
    RunOptions options;
    options.timeout = TRIM_TIMEOUT;
    try {
        const RunResult run = run_hidden({ffmpeg.string(), "-v", "error", "-y", "-sseof",
                                          "-" + std::to_string(seconds), "-i", source.string(),
                                          "-c", "copy", "-movflags", "+faststart", raw.string()},
                                         options);
        return run.exit_code == 0;
    } catch (const std::exception&) {
        // Cannot start or ran too long: the same as a failed trim.
        return false;
    }
}

// Copies the file with its permissions and times (over a partial trim, if any).
void copy_with_times(const fs::path& source, const fs::path& target) {
    platform::copy_file_replacing(source, target);
    // A read-only replay gives a copy that is still ours to write.
    fs::permissions(target, fs::status(source).permissions() | fs::perms::owner_write,
                    fs::perm_options::replace);
    platform::copy_file_times(source, target);
}

} // namespace

fs::path Kestrune::reserve_raw(std::string_view scene,
                               std::optional<std::chrono::system_clock::time_point> at) const {
    const OutputDirs folders = dirs();
    const std::string stamp = format_stamp(at.value_or(std::chrono::system_clock::now()));
    // Reserved at once (an empty file), so a job saving in the same second in
    // another thread or process takes the next name instead of this one.
    return fs::absolute(reserve_unique(
        folders.raw / platform::utf8_path(stamp + "_" + safe_name(scene) + "_raw.mp4")));
}

RawClip Kestrune::save_raw_into(const fs::path& raw, const fs::path& source, int seconds,
                                const std::optional<fs::path>& ffmpeg_given) const {
    const std::optional<fs::path> ffmpeg = resolve_ffmpeg(ffmpeg_given);
    const std::optional<double> length = probe_duration(source, ffmpeg);
    const bool try_trim =
        ffmpeg && (!length || *length > static_cast<double>(seconds) + TRIM_TOLERANCE_S);
    if (try_trim) {
        std::error_code error;
        if (trim(*ffmpeg, source, seconds, raw) && fs::file_size(raw, error) > MIN_TRIMMED_BYTES &&
            !error) {
            // ffmpeg can exit with 0 after it failed to write the file's end
            // (a full disk): only a trim that plays counts.
            const std::optional<double> trimmed = playable_duration(raw, ffmpeg);
            if (trimmed && *trimmed >= MIN_TRIMMED_SECONDS) {
                return {raw, std::min(static_cast<double>(seconds), *trimmed), true};
            }
        }
        log("Kestrune: local trim failed, uploading full buffer (server trims)");
    }
    copy_with_times(source, raw);
    return {raw, length.value_or(static_cast<double>(seconds)), false};
}

RawClip Kestrune::save_raw(const fs::path& source, int seconds, std::string_view scene,
                           std::optional<std::chrono::system_clock::time_point> at,
                           const std::optional<fs::path>& ffmpeg) const {
    const fs::path raw = reserve_raw(scene, at);
    try {
        RawClip saved = save_raw_into(raw, source, seconds, ffmpeg);
        platform::flush_file(saved.path);
        return saved;
    } catch (...) {
        // Nothing to keep: drop the reserved (or partial) file and report.
        std::error_code ignored;
        fs::remove(raw, ignored);
        throw;
    }
}

bool Kestrune::_finish_saving(ClipJob& job, const std::optional<fs::path>& ffmpeg_given) const {
    const fs::path raw = platform::utf8_path(text_or(job, "raw"));
    const fs::path replay = platform::utf8_path(text_or(job, "replay"));
    const long long asked = int_or(job, "seconds", 0);
    const int seconds = static_cast<int>(std::clamp<long long>(asked, 1, 3600));
    const std::optional<fs::path> ffmpeg = resolve_ffmpeg(ffmpeg_given);
    std::error_code error;
    const bool raw_has_bytes = fs::file_size(raw, error) > 0 && !error;
    const bool replay_left = !replay.empty() && fs::is_regular_file(replay, error);

    RawClip saved;
    if (const std::optional<double> whole =
            raw_has_bytes ? playable_duration(raw, ffmpeg) : std::nullopt) {
        // The save had finished: a whole clip, trimmed when it is no longer than asked.
        const bool trimmed = *whole <= static_cast<double>(seconds) + TRIM_TOLERANCE_S;
        saved = {raw, trimmed ? std::min(*whole, static_cast<double>(seconds)) : *whole, trimmed};
    } else if (replay_left) {
        saved = save_raw_into(raw, replay, seconds, ffmpeg);
    } else if (raw_has_bytes) {
        // Not a clip this can check (another container), and nothing to save
        // it from again: it goes as it is, and the service trims.
        saved = {raw, probe_duration(raw, ffmpeg).value_or(static_cast<double>(seconds)), false};
    } else {
        log("Kestrune: dropped " + raw.filename().string() +
            ": its clip was not saved and the replay is gone");
        std::error_code ignored;
        fs::remove(raw, ignored);
        return false;
    }
    ClipJob finished =
        _saved_job(text_or(job, "raw"), saved, seconds,
                   member_or_null(job, "prefs").is_object() ? job["prefs"] : json::object(),
                   member_or_null(job, "created"), idempotency_key(job));
    for (const char* kept : {"error", "tries"}) {
        if (job.contains(kept)) {
            finished[kept] = job[kept];
        }
    }
    job = std::move(finished);
    // The raw clip is on the disk before its record names it as saved: a
    // power cut must not leave a record of a clip whose bytes were still in
    // memory (the run that saved it may have ended before its flush).
    platform::flush_file(raw);
    platform::write_file_atomic(parked_path(pending_dir(), raw), dump_line(job), false);
    log("Kestrune: finished saving " + raw.string());
    return true;
}

} // namespace kestrune
