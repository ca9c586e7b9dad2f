// Saving the raw clip: a stream copy of the last N seconds, or a plain copy.
#include "kestrune/client.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"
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
    fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace);
    platform::copy_file_times(source, target);
}

// The raw clip is on the disk before its job record names it: a power cut
// must not leave a record of a clip whose bytes were still in memory.
RawClip kept(RawClip clip) {
    platform::flush_file(clip.path);
    return clip;
}

} // namespace

RawClip Kestrune::save_raw(const fs::path& source, int seconds, std::string_view scene,
                           std::optional<std::chrono::system_clock::time_point> at,
                           const std::optional<fs::path>& ffmpeg_given) const {
    const OutputDirs folders = dirs();
    const std::string stamp = format_stamp(at.value_or(std::chrono::system_clock::now()));
    // Reserved at once (an empty file), so a job saving in the same second in
    // another thread or process takes the next name instead of this one.
    const fs::path raw =
        fs::absolute(reserve_unique(folders.raw / (stamp + "_" + safe_name(scene) + "_raw.mp4")));
    try {
        const std::optional<fs::path> ffmpeg = resolve_ffmpeg(ffmpeg_given);
        const std::optional<double> length = probe_duration(source, ffmpeg);
        const bool try_trim =
            ffmpeg && (!length || *length > static_cast<double>(seconds) + TRIM_TOLERANCE_S);
        if (try_trim) {
            std::error_code error;
            if (trim(*ffmpeg, source, seconds, raw) &&
                fs::file_size(raw, error) > MIN_TRIMMED_BYTES && !error) {
                const std::optional<double> trimmed = probe_duration(raw, ffmpeg);
                const double wanted = static_cast<double>(seconds);
                return kept({raw, trimmed ? std::min(wanted, *trimmed) : wanted, true});
            }
            log("Kestrune: local trim failed, uploading full buffer (server trims)");
        }
        copy_with_times(source, raw);
        return kept({raw, length.value_or(static_cast<double>(seconds)), false});
    } catch (...) {
        // Nothing to keep: drop the reserved (or partial) file and report.
        std::error_code ignored;
        fs::remove(raw, ignored);
        throw;
    }
}

} // namespace kestrune
