// The size check before an upload and the re-encode of a clip over the limit.
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/process.hpp"

#include <cstdio>

namespace kestrune {
namespace fs = std::filesystem;
using namespace pipeline;

namespace {

// The last lines of ffmpeg's complaint, enough to say why without flooding the log.
std::string tail(const std::string& text, std::size_t keep = 400) {
    // Keeps the end of the text because that is where the final error stands: with keep at 400, a
    // 1000-byte text is cut from offset 600.
    std::string out = text.size() > keep ? text.substr(text.size() - keep) : text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

} // namespace

// Returns `raw` itself when it fits, otherwise the path of a new file beside it. `raw` is only
// read, so a caller can tell the two cases apart by comparing paths, and every failure is thrown.
fs::path Kestrune::shrink_if_needed(const fs::path& raw, std::uint64_t limit,
                                    const std::optional<fs::path>& ffmpeg_given) const {
    // A clip of exactly `limit` bytes still passes.
    if (fs::file_size(raw) <= limit) {
        return raw;
    }
    const std::optional<fs::path> ffmpeg = resolve_ffmpeg(ffmpeg_given);
    if (!ffmpeg) {
        throw ApiError(413, json{{"error", "clip is over " + std::to_string(limit / 1048576) +
                                               " MB and ffmpeg isn't installed to shrink it"}});
    }
    const double duration = probe_duration(raw, ffmpeg).value_or(FALLBACK_DURATION_S);
    const long long kbps = reencode_kbps(limit, duration);
    // Checked before any file is created, so this exit has nothing to clean up.
    if (kbps < MIN_VIDEO_KBPS) {
        throw LimitTooSmall();
    }
    const std::string rate = std::to_string(kbps) + "k";
    const std::string raw_text = platform::utf8_text(raw);
    // Four characters are cut, so the path must end in a dot and three letters: clip.mp4 becomes
    // clip.upload.mp4.
    const fs::path shrunk =
        platform::utf8_path(raw_text.substr(0, raw_text.size() - 4) + ".upload.mp4");
    // ffmpeg writes into a file this run created, never through whatever was
    // left or planted at the name.
    std::error_code cleared;
    fs::remove(shrunk, cleared);
    // Closed at once because ffmpeg opens the file by name. As it now exists, the command needs -y
    // to overwrite it.
    std::fclose(platform::create_new_file(shrunk));

    RunOptions options;
    options.timeout = REENCODE_TIMEOUT;
    // Removes the partial output and returns the error instead of throwing it, so each failure
    // path below must throw the result.
    auto give_up = [&shrunk](const std::string& why) {
        std::error_code ignored;
        fs::remove(shrunk, ignored);
        return ReencodeError(why);
    };
    RunResult run;
    try {
        // min(1080,ih) shrinks tall clips but never enlarges small ones, and the inner quotes keep
        // its comma from splitting the filter chain. The -2 keeps the proportions with an even
        // width: 2560x1440 becomes 1920x1080. The buffer holds two seconds of video at the target
        // rate.
        run = run_hidden({ffmpeg->string(),
                          "-v",
                          "error",
                          "-y",
                          "-i",
                          raw_text,
                          "-vf",
                          "scale=-2:'min(1080,ih)'",
                          "-c:v",
                          "libx264",
                          "-preset",
                          "veryfast",
                          "-b:v",
                          rate,
                          "-maxrate",
                          rate,
                          "-bufsize",
                          std::to_string(2 * kbps) + "k",
                          "-c:a",
                          "aac",
                          "-b:a",
                          "128k",
                          shrunk.string()},
                         options);
    } catch (const TimeoutError&) {
        throw give_up("re-encode of " + raw.filename().string() + " ran past " +
                      std::to_string(REENCODE_TIMEOUT.count()) + " s");
    } catch (const std::exception& failure) {
        throw give_up("re-encode of " + raw.filename().string() +
                      " could not start: " + failure.what());
    }
    // ffmpeg's own failure arrives as an exit code, not an exception, so it needs this separate
    // check.
    if (run.exit_code != 0) {
        throw give_up("re-encode of " + raw.filename().string() + " failed (ffmpeg exit " +
                      std::to_string(run.exit_code) + "): " + tail(run.err));
    }
    return shrunk;
}

} // namespace kestrune
