// --selftest: an offline packaging check (ffmpeg, encode, trim, log file, JSON
// output). Nothing is sent to the service; the real device record and output
// tree are not touched.
#include "commands.hpp"
#include "events.hpp"
#include "helper_log.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/platform/random.hpp"
#include "kestrune/process.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace kestrune::cli {
namespace fs = std::filesystem;

namespace {

// The compiler and standard library the executable was built with.
std::string runtime_version() {
    std::string compiler;
#if defined(__clang__)
    compiler = "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) +
               "." + std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    compiler = "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
               std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    compiler = "msvc " + std::to_string(_MSC_FULL_VER);
#else
    compiler = "unknown compiler";
#endif
#if defined(_MSVC_LANG)
    constexpr long language = _MSVC_LANG; // MSVC keeps __cplusplus at 199711L by default
#else
    constexpr long language = __cplusplus;
#endif
    // 202002 / 100 is 2020, and % 100 leaves 20, so the text starts with "C++20".
    return "C++" + std::to_string(language / 100 % 100) + " (" + compiler + ")";
}

fs::path make_temp_folder() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path folder =
            fs::temp_directory_path() / ("kestrune-selftest-" + platform::random_hex(6));
        // create_directory gives false when that folder already exists, which leads to another
        // random name; other failures throw at once.
        if (fs::create_directory(folder)) {
            return folder;
        }
    }
    throw fs::filesystem_error("cannot make a temporary folder", fs::temp_directory_path(),
                               std::make_error_code(std::errc::file_exists));
}

// No ffmpeg to test: its own kind of failure, named so in "error".
class NoFfmpeg : public std::runtime_error {
  public:
    NoFfmpeg() : std::runtime_error("ffmpeg was not found on the search path") {}
};

std::string describe(const std::exception& failure) {
    // NoFfmpeg is tested first, so it reads "missing" and not whatever failure_kind gives for a
    // runtime error.
    const std::string kind =
        dynamic_cast<const NoFfmpeg*>(&failure) != nullptr ? "missing" : failure_kind(failure);
    return kind + ": " + failure.what();
}

} // namespace

// Runs the checks in order, each writing its finding into result, then derives one verdict from
// four of them: ffmpeg, encode, trim and log. Their keys start out absent, so a check that was not
// reached counts as failed. The full result is emitted either way, and the exit code is 0 only
// when all four passed.
int cmd_selftest(HelperContext& ctx) {
    json result{{"event", "selftest"},
                {"ok", false},
                {"runtime", runtime_version()},
                {"frozen", is_packaged()}};
    // A path in the context wins over the one app_ffmpeg() gives.
    const std::optional<fs::path> ffmpeg = ctx.ffmpeg ? ctx.ffmpeg : app_ffmpeg();
    result["ffmpeg"] = ffmpeg && !ffmpeg->empty() ? json(ffmpeg->string()) : json(nullptr);

    try {
        if (!ffmpeg || ffmpeg->empty()) {
            // Thrown inside the try, so the run still goes on to the log check and the report.
            throw NoFfmpeg();
        }
        RunOptions short_run;
        short_run.timeout = std::chrono::seconds(30);
        result["ffmpeg_ok"] = run_hidden({ffmpeg->string(), "-version"}, short_run).exit_code == 0;

        const fs::path folder = make_temp_folder();
        const fs::path clip = folder / "selftest.mp4";
        RunOptions encode_run;
        encode_run.timeout = std::chrono::seconds(120);
        // Makes a six-second test picture with a tone, so no input file is needed; it is longer
        // than the three seconds asked of save_raw below.
        const RunResult encoded = run_hidden({ffmpeg->string(), "-v", "error", "-y", "-f", "lavfi",
                                              "-i", "testsrc=size=640x360:rate=30:duration=6", "-f",
                                              "lavfi", "-i", "sine=duration=6", "-c:v", "libx264",
                                              "-c:a", "aac", "-shortest", clip.string()},
                                             encode_run);
        std::error_code size_error;
        const auto size = fs::file_size(clip, size_error);
        // file_size gives the largest value on failure, which would pass the size test, so
        // size_error is checked first.
        result["encode_ok"] = encoded.exit_code == 0 && !size_error && size > 1000;

        // A throw-away client: its own output root and token file, its log discarded.
        Kestrune::Options options;
        options.root = folder;
        options.store.emplace(folder / "t.json");
        options.log = [](const std::string&) {};
        const Kestrune scratch(std::move(options));
        const RawClip trimmed = scratch.save_raw(clip, 3, "selftest", std::nullopt, *ffmpeg);
        // A length strictly between 1.5 and 4.5 seconds passes; the uncut clip, 6 seconds long, is
        // 3 away and does not.
        result["trim_ok"] = trimmed.trimmed && std::fabs(trimmed.duration - 3) < 1.5;

        // Reported for information; the length found here does not count towards the verdict.
        const std::optional<double> probed = probe_duration(clip, *ffmpeg);
        result["duration_probe"] = probed ? json(*probed) : json(nullptr);
    } catch (const std::exception& failure) {
        // Findings made before the throw stay: if save_raw throws, ffmpeg_ok and encode_ok are
        // kept and trim_ok stays absent.
        result["error"] = describe(failure);
    }

    const fs::path log_path = helper_log_path();
    std::error_code exists_error;
    result["log"] = log_path.string();
    result["log_ok"] = fs::exists(log_path, exists_error);

    auto passed = [&result](const char* key) {
        // contains() comes first because [] on a missing key would insert a null into result.
        return result.contains(key) && result[key].is_boolean() && result[key].get<bool>();
    };
    const bool ok =
        passed("ffmpeg_ok") && passed("encode_ok") && passed("trim_ok") && passed("log_ok");
    result["ok"] = ok;

    // A copy is cut down for the log line, as the emitted event still needs "event" and "ok".
    json fields = result;
    fields.erase("event");
    fields.erase("ok");
    ctx.log.info("selftest {} {}", ok ? "ok" : "FAIL", dump_line(fields));
    emit(result);
    return ok ? 0 : 1;
}

} // namespace kestrune::cli
