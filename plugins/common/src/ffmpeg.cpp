// Finding ffmpeg and ffprobe, and asking them how long a media file is.
#include "kestrune/ffmpeg.hpp"

#include "kestrune/mp4_duration.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/programs.hpp"
#include "kestrune/process.hpp"

#include <charconv>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

namespace kestrune {
namespace fs = std::filesystem;

namespace {

// Bounds each run of ffprobe or ffmpeg, so a file that makes one hang delays the caller by half a
// minute at most before the child is killed.
constexpr auto probe_timeout = std::chrono::seconds(30);

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The whole text must be one finite number of zero or more: "12.5" passes, while "12.5s", "N/A",
// "inf" and "-1" give nothing. from_chars ignores the locale, so the decimal point is a dot
// everywhere.
std::optional<double> to_seconds(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::optional<fs::path> which_ffmpeg() {
    if (auto found = platform::find_program("ffmpeg")) {
        return found;
    }
    return platform::find_program("ffmpeg.exe");
}

std::optional<fs::path> bundled_ffmpeg() {
    for (const char* name : {"ffmpeg.exe", "ffmpeg"}) {
        const fs::path bundled = resource_dir() / "ffmpeg" / name;
        std::error_code error;
        if (fs::is_regular_file(bundled, error)) {
            return bundled;
        }
    }
    return std::nullopt;
}

// Decided by the disk at the time of the call: the program counts as packaged when an ffmpeg lies
// in its resource folder.
bool is_packaged() {
    return bundled_ffmpeg().has_value();
}

fs::path resource_dir() {
    return platform::executable_dir();
}

std::optional<fs::path> app_ffmpeg() {
    if (auto bundled = bundled_ffmpeg()) {
        return bundled;
    }
    return which_ffmpeg();
}

// No value means search for one, an empty path means deliberately none, and any other path is
// returned without checking that it exists.
std::optional<fs::path> resolve_ffmpeg(const std::optional<fs::path>& given) {
    if (!given) {
        return which_ffmpeg();
    }
    if (given->empty()) {
        return std::nullopt;
    }
    return given;
}

std::optional<double> parse_probe_output(std::string_view output) {
    return to_seconds(trim(output));
}

// "Duration: 00:01:02.50" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds. "Duration: N/A" does not
// match and gives nothing.
std::optional<double> parse_banner_duration(std::string_view banner) {
    static const std::regex pattern(R"(Duration:\s*(\d+):(\d+):([\d.]+))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(banner.begin(), banner.end(), match, pattern)) {
        return std::nullopt;
    }
    // Each group matches at least one character, so its first iterator can be dereferenced to get
    // a pointer into the banner.
    const auto hours = to_seconds(std::string_view(&*match[1].first, match[1].length()));
    const auto minutes = to_seconds(std::string_view(&*match[2].first, match[2].length()));
    const auto seconds = to_seconds(std::string_view(&*match[3].first, match[3].length()));
    // The pattern lets "1.2.3" through as seconds; to_seconds() refuses it and the result is
    // nothing.
    if (!hours || !minutes || !seconds) {
        return std::nullopt;
    }
    return *hours * 3600 + *minutes * 60 + *seconds;
}

// Prefers an ffprobe from the search, then one in the same folder as the given ffmpeg, and last
// ffmpeg's own banner. Once an ffprobe is found its answer is final: output that does not parse
// gives nothing, and ffmpeg is not tried.
std::optional<double> probe_duration(const fs::path& media, const std::optional<fs::path>& ffmpeg) {
    const bool have_ffmpeg = ffmpeg && !ffmpeg->empty();
    std::optional<fs::path> ffprobe = platform::find_program("ffprobe");
    if (!ffprobe && have_ffmpeg) {
        const fs::path beside = ffmpeg->parent_path() /
                                (ends_with(ffmpeg->string(), ".exe") ? "ffprobe.exe" : "ffprobe");
        std::error_code error;
        if (fs::exists(beside, error)) {
            ffprobe = beside;
        }
    }
    // Without either tool the answer is nothing, even for an MP4 whose header could be read.
    if (!ffprobe && !have_ffmpeg) {
        return std::nullopt;
    }
    // An MP4's own header gives what ffprobe would print, without starting it.
    if (const auto declared = mp4_duration(media)) {
        return declared;
    }
    RunOptions options;
    options.timeout = probe_timeout;
    try {
        if (ffprobe) {
            const RunResult run = run_hidden({ffprobe->string(), "-v", "error", "-show_entries",
                                              "format=duration", "-of", "csv=p=0", media.string()},
                                             options);
            return parse_probe_output(run.out);
        }
        // Given an input but no output, ffmpeg prints the banner to standard error and exits with
        // a failure code. `check` must therefore stay false, and the text is taken from `err`, not
        // `out`.
        if (have_ffmpeg) {
            const RunResult run =
                run_hidden({ffmpeg->string(), "-hide_banner", "-i", media.string()}, options);
            return parse_banner_duration(run.err);
        }
    } catch (const std::exception&) {
        // Cannot start, time-out: the duration is simply unknown.
    }
    return std::nullopt;
}

std::optional<double> playable_duration(const fs::path& media,
                                        const std::optional<fs::path>& ffmpeg) {
    // This test comes first because a header can declare a length even when the rest of the file
    // is not there. The header is then read before probe_duration(), so a whole MP4 gets its
    // length with no tool installed.
    if (!mp4_is_whole(media)) {
        return std::nullopt;
    }
    if (const auto declared = mp4_duration(media)) {
        return declared;
    }
    return probe_duration(media, ffmpeg);
}

} // namespace kestrune
