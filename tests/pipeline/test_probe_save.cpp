// probe_duration and save_raw with real ffmpeg and ffprobe.
#include "environment.hpp"
#include "kestrune/ffmpeg.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/programs.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "pipeline_fixture.hpp"
#include "test_values.hpp"

#include <fstream>

namespace kestrune::testing {
namespace {

// PATH for one test, put back afterwards.
class ScopedPath : public ScopedEnv {
  public:
    // The value replaces the whole search path and is not added to it. A test that still needs a
    // program from PATH has to name its folder in the value, as the which_ffmpeg test does.
    explicit ScopedPath(const std::string& value) : ScopedEnv("PATH", value) {}
};

// A folder holding the real programs that are asked for, and nothing else:
// links to them, or copies on Windows, where making a link needs a privilege.
fs::path tool_folder(const fs::path& dir, const std::vector<std::string>& tools) {
    fs::create_directories(dir);
    for (const auto& tool : tools) {
        // The real program must still be findable at this point, so callers build their tool
        // folder before they narrow PATH with ScopedPath. In the other order there would be
        // nothing to link to.
        const fs::path program = *platform::find_program(tool);
#if defined(_WIN32)
        fs::copy_file(program, dir / program_file(tool));
#else
        fs::create_symlink(program, dir / tool);
#endif
    }
    return dir;
}

// The path of a program in a tool folder.
fs::path tool(const fs::path& tools, const std::string& name) {
    // This must give the same name that tool_folder used for its link or copy, since tests both
    // pass this path as the ffmpeg to run and compare it with what a search returns.
    return tools / program_file(name);
}

class ProbeTest : public ::testing::Test {
  protected:
    // The 3 seconds here are the length the probe tests expect back, to within 0.1 s.
    void SetUp() override { clip_ = make_media(temp_.path(), "clip.mp4", 3); }
    TempDir temp_{"kestrune-probe-"};
    fs::path clip_;
};

TEST_F(ProbeTest, FfprobeOnTheSearchPath) {
    const auto seconds = probe_duration(clip_);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds, 3.0, 0.1);
}

TEST_F(ProbeTest, FfprobeBesideTheGivenFfmpeg) {
    const fs::path tools = tool_folder(temp_ / "tools", {"ffmpeg", "ffprobe"});
    // PATH now names a folder these tests do not create, so a search finds nothing. The ffprobe
    // that answers has to be the one lying next to the ffmpeg passed in.
    ScopedPath path((temp_ / "empty").string());
    const auto seconds = probe_duration(clip_, tool(tools, "ffmpeg"));
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds, 3.0, 0.1);
}

TEST_F(ProbeTest, FfmpegBannerWhenThereIsNoFfprobe) {
    // With ffprobe missing both here and from PATH, the given ffmpeg is the one program left that
    // can tell the length, and the answer must be as close as ffprobe's.
    const fs::path tools = tool_folder(temp_ / "tools", {"ffmpeg"});
    ScopedPath path((temp_ / "empty").string());
    const auto seconds = probe_duration(clip_, tool(tools, "ffmpeg"));
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds, 3.0, 0.1);
}

TEST_F(ProbeTest, NothingWithoutEitherProgram) {
    ScopedPath path((temp_ / "empty").string());
    // Having no program is an ordinary result: the probe and both lookups return an empty optional
    // and do not throw.
    EXPECT_EQ(probe_duration(clip_), std::nullopt);
    EXPECT_EQ(which_ffmpeg(), std::nullopt);
    EXPECT_EQ(app_ffmpeg(), std::nullopt) << "a development build has no bundled ffmpeg";
}

TEST_F(ProbeTest, NothingForAFileThatIsNoMedia) {
    std::ofstream(temp_ / "text.mp4") << "not a video";
    EXPECT_EQ(probe_duration(temp_ / "text.mp4"), std::nullopt);
    EXPECT_EQ(probe_duration(temp_ / "missing.mp4"), std::nullopt);
    const fs::path tools = tool_folder(temp_ / "tools", {"ffmpeg"});
    ScopedPath path((temp_ / "empty").string());
    // The first two checks ran with the normal PATH. This one repeats the text file with ffmpeg
    // alone, so the fallback must also turn down a file that is no media.
    EXPECT_EQ(probe_duration(temp_ / "text.mp4", tool(tools, "ffmpeg")), std::nullopt);
}

TEST_F(ProbeTest, WhichFfmpegFindsTheProgramOnThePath) {
    const fs::path tools = tool_folder(temp_ / "tools", {"ffmpeg"});
    // The folder that does not exist comes first, so the search has to go past it to reach the
    // second entry. With no bundled ffmpeg, app_ffmpeg ends at the same program.
    ScopedPath path((temp_ / "empty").string() + path_separator + tools.string());
    EXPECT_EQ(which_ffmpeg(), tool(tools, "ffmpeg"));
    EXPECT_EQ(app_ffmpeg(), tool(tools, "ffmpeg"));
}

class SaveRawTest : public ServiceTest {};

// Given as local time because the names carry local time: this value must come out as the stamp
// 2024-05-01_21-07-33 in any time zone.
std::chrono::system_clock::time_point fixed_time() {
    return local_time(2024, 5, 1, 21, 7, 33);
}

TEST_F(SaveRawTest, NamesTheClipByStampAndScene) {
    const fs::path source = make_media(media_dir(), "replay.mp4", 3);
    const RawClip saved = client_->save_raw(source, 60, "My Scene #1", fixed_time());
    // Characters unfit for a name collapse into one underscore: the space and the # before the 1
    // give "Scene_1", not "Scene__1". An empty scene becomes "clip" below.
    EXPECT_EQ(saved.path, raw_dir() / "2024-05-01_21-07-33_My_Scene_1_raw.mp4");
    EXPECT_TRUE(saved.path.is_absolute());
    const RawClip unnamed = client_->save_raw(source, 60, "", fixed_time());
    EXPECT_EQ(unnamed.path.filename(), "2024-05-01_21-07-33_clip_raw.mp4");
}

TEST_F(SaveRawTest, TwoClipsInTheSameSecondGetTwoNames) {
    const fs::path source = make_media(media_dir(), "replay.mp4", 3);
    const RawClip first = client_->save_raw(source, 60, "obs", fixed_time());
    const RawClip second = client_->save_raw(source, 60, "obs", fixed_time());
    EXPECT_EQ(first.path.filename(), "2024-05-01_21-07-33_obs_raw.mp4");
    // The counter goes after "raw" and before the extension. The sizes below show that the second
    // save left the first clip whole.
    EXPECT_EQ(second.path.filename(), "2024-05-01_21-07-33_obs_raw-2.mp4");
    EXPECT_EQ(fs::file_size(first.path), fs::file_size(source));
    EXPECT_EQ(fs::file_size(second.path), fs::file_size(source));
}

TEST_F(SaveRawTest, NameReservedByAnotherJobIsNotOverwritten) {
    // Another job has reserved the name (an empty file) but not written yet.
    fs::create_directories(raw_dir());
    std::ofstream(raw_dir() / "2024-05-01_21-07-33_obs_raw.mp4");
    const fs::path source = make_media(media_dir(), "replay.mp4", 3);
    // An existing name counts as taken even at zero bytes, so the save moves on to "-2" and leaves
    // the reservation for the job that owns it.
    const RawClip saved = client_->save_raw(source, 60, "obs", fixed_time());
    EXPECT_EQ(saved.path.filename(), "2024-05-01_21-07-33_obs_raw-2.mp4");
    EXPECT_EQ(fs::file_size(raw_dir() / "2024-05-01_21-07-33_obs_raw.mp4"), 0u);
}

TEST_F(SaveRawTest, ReplayWithinTheToleranceIsCopiedNotTrimmed) {
    const fs::path source = make_long_media(media_dir(), "replay.mp4", 60.4);
    const auto source_time = fs::last_write_time(source);
    const RawClip saved = client_->save_raw(source, 60, "obs");
    // 60.4 s against the 60 asked is close enough to skip the trim. The duration reported is then
    // the real 60.4, not the request, which the two bounds below pin down.
    EXPECT_FALSE(saved.trimmed);
    EXPECT_GT(saved.duration, 60.3);
    EXPECT_LE(saved.duration, 60.5);
    EXPECT_EQ(read_text(saved.path), read_text(source)) << "a plain copy";
    EXPECT_EQ(fs::last_write_time(saved.path), source_time) << "with its times";
    EXPECT_FALSE(logged("local trim failed"));
}

TEST_F(SaveRawTest, LongReplayIsTrimmedToTheLastSeconds) {
    const fs::path source = make_long_media(media_dir(), "replay.mp4", 300);
    const auto source_size = fs::file_size(source);
    const RawClip saved = client_->save_raw(source, 60, "obs");
    EXPECT_TRUE(saved.trimmed);
    // The trim may come out up to 5 s short of the request, but the reported length may not pass
    // it at all.
    EXPECT_LE(saved.duration, 60.0);
    EXPECT_GT(saved.duration, 55.0);
    // The file's own length, not only the one reported: a cut a second too
    // long would still be reported as 60.
    const auto own = probe_duration(saved.path);
    ASSERT_TRUE(own);
    EXPECT_LE(*own, 60.0 + 0.1) << "the last 60 s, not more";
    EXPECT_GT(*own, 55.0);
    EXPECT_NEAR(saved.duration, *own, 0.1);
    // 60 of 300 s is a fifth of the replay, so a third leaves room for container overhead and
    // uneven bitrate while still catching a copy of the whole file.
    EXPECT_LT(fs::file_size(saved.path), source_size / 3);
    EXPECT_EQ(fs::file_size(source), source_size) << "the source is never changed";
    const auto probed = probe(saved.path);
    EXPECT_NE(stream_of(probed, "video"), nullptr);
    EXPECT_NE(stream_of(probed, "audio"), nullptr);
}

TEST_F(SaveRawTest, WithoutFfmpegTheReplayIsCopiedWithItsProbedLength) {
    const fs::path source = make_long_media(media_dir(), "replay.mp4", 20);
    // The empty path at the end stands for "no ffmpeg". PATH is untouched here, so ffprobe still
    // measures the full 20 s even though 10 were asked for.
    const RawClip saved = client_->save_raw(source, 10, "obs", std::nullopt, fs::path());
    EXPECT_FALSE(saved.trimmed);
    EXPECT_NEAR(saved.duration, 20.0, 0.2);
    EXPECT_EQ(fs::file_size(saved.path), fs::file_size(source));
    EXPECT_FALSE(logged("local trim failed")) << "no trim was tried";
}

TEST_F(SaveRawTest, WithoutFfmpegOrFfprobeTheRequestedLengthIsSent) {
    const fs::path source = make_media(media_dir(), "replay.mp4", 3);
    ScopedPath path((temp_->path() / "empty").string());
    const RawClip saved = client_->save_raw(source, 45, "obs", std::nullopt, fs::path());
    EXPECT_FALSE(saved.trimmed);
    // The clip is 3 s long, but nothing can measure it, so the requested 45 is reported unchanged.
    EXPECT_EQ(saved.duration, 45.0);
}

TEST_F(SaveRawTest, FailedTrimIsLoggedAndTheWholeReplayCopied) {
    const fs::path source = make_long_media(media_dir(), "replay.mp4", 20);
    const fs::path broken = failing_program(temp_->path() / "broken");
    const RawClip saved = client_->save_raw(source, 10, "obs", std::nullopt, broken);
    EXPECT_FALSE(saved.trimmed);
    // A failed trim does not fail the save. The duration must describe the file that was kept, so
    // it is the whole 20 s and not the 10 requested.
    EXPECT_NEAR(saved.duration, 20.0, 0.2);
    EXPECT_EQ(read_text(saved.path), read_text(source));
    EXPECT_TRUE(logged("Kestrune: local trim failed, uploading full buffer (server trims)"));
}

TEST_F(SaveRawTest, TrimThatExitsWellButCannotPlayIsNotKept) {
    // As ffmpeg does when the disk fills while it writes the file's end: exit
    // 0 after writing the start of the clip, whose index never came.
    const fs::path quiet = platform::utf8_path(KESTRUNE_CUT_TRIM);
    const fs::path source = make_long_media(media_dir(), "replay.mp4", 20);
    const RawClip saved = client_->save_raw(source, 10, "obs", std::nullopt, quiet);
    // Exit code 0 is not enough for a trim to be accepted: the result must also be playable,
    // otherwise the save falls back to the full copy exactly as after a failing exit.
    EXPECT_FALSE(saved.trimmed);
    EXPECT_EQ(read_text(saved.path), read_text(source)) << "the whole replay instead";
    EXPECT_TRUE(logged("Kestrune: local trim failed, uploading full buffer (server trims)"));
}

TEST_F(SaveRawTest, FullDiskDuringTheTrimSavesNothingRatherThanABrokenClip) {
    const fs::path source = make_long_media(media_dir(), "replay.mp4", 60);
    FillableDisk disk(out());
    if (!disk.ready()) {
        GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    }
    const Kestrune client = make_client(disk.path());
    (void)client.dirs();
    disk.fill(24 * 1024);
    // The trim runs out of room and so does the copy that would replace it, so the save has to
    // throw, and the raw folder must end up without even the reserved name.
    EXPECT_THROW(client.save_raw(source, 30, "obs"), std::exception);
    EXPECT_TRUE(names_in(disk.path() / "Kestrune" / "raw").empty())
        << "no cut trim, no partial copy";
}

TEST_F(SaveRawTest, UnknownDurationIsTrimmedAnyway) {
    // No ffprobe, an ffmpeg whose banner says nothing useful and a container
    // without an MP4 header: the probe gives nothing, so the trim is tried; it
    // fails, and the requested length is sent.
    const fs::path source = make_media(media_dir(), "replay.mkv", 3);
    const fs::path broken = failing_program(temp_->path() / "broken");
    ScopedPath path((temp_->path() / "empty").string());
    // A known 3 s would be under the 30 asked and need no trim. The logged trim failure below
    // therefore shows that an unknown length leads to an attempt.
    const RawClip saved = client_->save_raw(source, 30, "obs", std::nullopt, broken);
    EXPECT_FALSE(saved.trimmed);
    EXPECT_EQ(saved.duration, 30.0);
    EXPECT_TRUE(logged("local trim failed"));
}

TEST_F(SaveRawTest, MissingSourceFailsAndLeavesNoReservedFile) {
    // The error from the missing source reaches the caller, and the name reserved for the clip is
    // given up on the way out, so no empty file is left to pass for a clip.
    EXPECT_THROW(client_->save_raw(media_dir() / "missing.mp4", 60, "obs"), fs::filesystem_error);
    EXPECT_TRUE(names_in(raw_dir()).empty());
}

} // namespace
} // namespace kestrune::testing
