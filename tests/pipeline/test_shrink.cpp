// The size check and the re-encode of a clip over the limit,
// and the exact-limit and one-byte-over uploads through a whole job.
#include "kestrune/errors.hpp"
#include "kestrune/pipeline.hpp"
#include "pipeline_fixture.hpp"

#include <fstream>

namespace kestrune::testing {
namespace {

// Calls shrink_if_needed() with limits set around the size of a clip, then sends two clips through
// process() with the limit coming from the service's "max_bytes". The function gives back the
// clip's own path when it fits and the path of a smaller copy when it does not; otherwise it
// throws, with a different type for no ffmpeg, a failed re-encode and a limit too small to try. A
// program that fails on purpose stands in for ffmpeg where no re-encode may happen or where it has
// to fail.
class ShrinkTest : public ServiceTest {};

TEST_F(ShrinkTest, ClipAtTheLimitIsUploadedAsItIs) {
    const fs::path clip = make_media(media_dir(), "clip.mp4", 3);
    const auto size = fs::file_size(clip);
    // A broken ffmpeg proves that nothing is re-encoded.
    const fs::path broken = failing_program(temp_->path() / "broken");
    EXPECT_EQ(client_->shrink_if_needed(clip, size, broken), clip);
    EXPECT_EQ(client_->shrink_if_needed(clip, size + 1, broken), clip);
}

TEST_F(ShrinkTest, OverTheLimitWithoutFfmpegIsA413) {
    const fs::path clip = make_media(media_dir(), "clip.mp4", 3);
    try {
        (void)client_->shrink_if_needed(clip, 1000, fs::path());
        // The refusal is an ApiError with status 413, the same shape as one from the service, so
        // callers can treat both alike. The text says 0 MB because 1000 bytes come to less than
        // one whole MB.
        FAIL() << "no refusal";
    } catch (const ApiError& refused) {
        EXPECT_EQ(refused.status(), 413);
        EXPECT_STREQ(refused.what(),
                     "HTTP 413: clip is over 0 MB and ffmpeg isn't installed to shrink it");
    }
}

TEST_F(ShrinkTest, DefaultLimitTextReads95Mb) {
    // A sparse file just over 95 MiB costs no disk.
    const fs::path big = media_dir() / "big.mp4";
    fs::create_directories(media_dir());
    // resize_file() needs an existing file, so an empty one is created first.
    std::ofstream(big).close();
    fs::resize_file(big, MAX_BYTES_DEFAULT + 1);
    try {
        (void)client_->shrink_if_needed(big, MAX_BYTES_DEFAULT, fs::path());
        FAIL() << "no refusal";
    } catch (const ApiError& refused) {
        EXPECT_EQ(refused.body()["error"],
                  "clip is over 95 MB and ffmpeg isn't installed to shrink it");
    }
}

TEST_F(ShrinkTest, OverTheLimitIsReencodedBesideTheRaw) {
    const fs::path clip =
        make_media(raw_dir(), "2024-05-01_21-07-33_obs_raw.mp4", 3, Audio::tone, "320x240");
    const auto size = fs::file_size(clip);
    // One byte under the clip's size is enough to force a re-encode. The copy keeps the clip's
    // name and folder, with .mp4 turned into .upload.mp4.
    const fs::path shrunk = client_->shrink_if_needed(clip, size - 1);
    EXPECT_EQ(shrunk, raw_dir() / "2024-05-01_21-07-33_obs_raw.upload.mp4");
    ASSERT_TRUE(fs::exists(shrunk));
    EXPECT_LT(fs::file_size(shrunk), size);
    const auto probed = probe(shrunk);
    EXPECT_EQ(stream_of(probed, "video")["codec_name"], "h264");
    EXPECT_EQ(stream_of(probed, "video")["height"], 240) << "never upscaled";
    EXPECT_EQ(stream_of(probed, "audio")["codec_name"], "aac");
}

TEST_F(ShrinkTest, FailedReencodeIsAReencodeErrorAndLeavesNoCopy) {
    // The broken ffmpeg cannot tell the length (60 s is assumed): a large,
    // sparse clip keeps the limit's bitrate sane, so the re-encode is tried.
    const fs::path clip = raw_dir() / "a_raw.mp4";
    fs::create_directories(raw_dir());
    std::ofstream(clip).close();
    // By the bitrate formula, 3 MiB over the assumed 60 s leaves about 228 kbit/s, so the limit is
    // accepted and the failure comes from the program itself.
    fs::resize_file(clip, 4 * 1048576);
    const fs::path broken = failing_program(temp_->path() / "broken");
    EXPECT_THROW((void)client_->shrink_if_needed(clip, 3 * 1048576, broken),
                 pipeline::ReencodeError);
    EXPECT_FALSE(fs::exists(raw_dir() / "a.upload.mp4"));
}

TEST_F(ShrinkTest, LimitWithoutRoomForASaneBitrateIsRefusedBeforeFfmpeg) {
    const fs::path clip = make_media(raw_dir(), "b_raw.mp4", 3);
    // Even 1000 bytes over 3 s give 2.27 - 128, about -126 kbit/s. reencode_kbps() returns such
    // values as they are, so the refusal has to come from here.
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}}) {
        EXPECT_THROW((void)client_->shrink_if_needed(clip, limit), pipeline::LimitTooSmall)
            << limit;
    }
    EXPECT_FALSE(fs::exists(raw_dir() / "b_raw.upload.mp4"));
}

TEST_F(ShrinkTest, ExactLimitUploadsTheRawOneByteMoreUploadsAShrunkCopy) {
    const fs::path source = make_media(media_dir(), "replay.mp4", 3, Audio::tone, "320x240");
    const auto size = fs::file_size(source);

    service_->configure({{"max_bytes", size}});
    const JobOutcome exact = client_->process(source, 60, "obs", Prefs{});
    ASSERT_EQ(exact["status"], "done") << exact.dump();
    // The clip is shorter than the 60 s to keep, so the raw file is as large as the source.
    // Without that, a limit taken from the source would not sit exactly at the boundary.
    ASSERT_EQ(fs::file_size(exact["raw"].get<std::string>()), size) << "3 s is not trimmed";

    service_->configure({{"max_bytes", size - 1}});
    const JobOutcome over = client_->process(source, 60, "obs", Prefs{});
    ASSERT_EQ(over["status"], "done") << over.dump();

    const auto clips = service_clips();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0]["bytes"], size) << "unchanged at the limit";
    EXPECT_LT(clips[1]["bytes"].get<std::uint64_t>(), size) << "re-encoded one byte over";
    for (const auto& name : names_in(raw_dir())) {
        EXPECT_EQ(name.find(".upload.mp4"), std::string::npos) << "the shrunk copy is deleted";
    }
}

} // namespace
} // namespace kestrune::testing
