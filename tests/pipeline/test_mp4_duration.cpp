// The MP4 header read that spares the pipeline two ffprobe starts per clip
// must agree with ffprobe on the files the pipeline meets.
#include "files.hpp"
#include "kestrune/mp4_duration.hpp"
#include "kestrune/process.hpp"
#include "temp_dir.hpp"
#include "test_media.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using testing::Audio;
using testing::TempDir;

// The csv=p=0 format drops the section name, so ffprobe prints a bare number of seconds. When it
// prints nothing usable, std::stod throws and the test fails instead of comparing against a
// made-up length.
double ffprobe_duration(const fs::path& media) {
    const RunResult run = run_hidden({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                      "-of", "csv=p=0", media.string()});
    return std::stod(run.out);
}

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.check = true;
    run_hidden(argv, options);
}

TEST(Mp4Duration, AgreesWithFfprobe) {
    const TempDir dir;
    const fs::path source = dir / "source.mp4";
    testing::make_clip(source, 7.3, Audio::tone, "160x90");
    const fs::path silent = dir / "silent.mp4";
    testing::make_clip(silent, 4, Audio::none, "160x90");
    // The trim the pipeline makes (moov first), and the same without faststart (moov last).
    const fs::path trimmed = dir / "trimmed.mp4";
    // Placed before -i, -sseof seeks to three seconds before the end. A stream copy can only start
    // cleanly at a keyframe, so the result need not be exactly 3 s long; the loop below therefore
    // compares with ffprobe, not with a fixed number.
    ffmpeg({"-sseof", "-3", "-i", source.string(), "-c", "copy", "-movflags", "+faststart",
            trimmed.string()});
    const fs::path moov_last = dir / "moov_last.mp4";
    ffmpeg({"-i", source.string(), "-c", "copy", moov_last.string()});
    const fs::path mov = dir / "clip.mov";
    ffmpeg({"-i", source.string(), "-c", "copy", mov.string()});

    for (const fs::path& file : {source, silent, trimmed, moov_last, mov}) {
        const auto declared = mp4_duration(file);
        ASSERT_TRUE(declared) << file;
        // The header counts whole ticks of its timescale while ffprobe prints decimal seconds, so
        // 2 ms is left for rounding.
        EXPECT_NEAR(*declared, ffprobe_duration(file), 0.002) << file;
    }
}

TEST(Mp4Duration, LeavesOtherFilesToFfprobe) {
    const TempDir dir;
    const fs::path source = dir / "source.mp4";
    testing::make_clip(source, 2, Audio::tone, "160x90");
    const fs::path mkv = dir / "replay.mkv";
    ffmpeg({"-i", source.string(), "-c", "copy", mkv.string()});
    const fs::path fragmented = dir / "fragmented.mp4";
    // With empty_moov the header is written before any samples and the media follows in fragments,
    // so the header does not state the full length.
    ffmpeg({"-i", source.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov",
            fragmented.string()});
    const fs::path truncated = dir / "truncated.mp4";
    const std::string bytes = testing::read_text(source);
    // Forty bytes are too few for a complete movie header. The temporary stream closes at the end
    // of the statement, so the bytes are on disk before the loop reads them.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 40);
    const fs::path text = dir / "notes.mp4";
    std::ofstream(text) << "not a video at all";

    // missing.mp4 is never created: a file that cannot be opened must give an empty result too, as
    // an exception would fail the test.
    for (const fs::path& file : {mkv, fragmented, truncated, text, dir / "missing.mp4"}) {
        EXPECT_FALSE(mp4_duration(file)) << file;
    }
}

} // namespace
} // namespace kestrune
