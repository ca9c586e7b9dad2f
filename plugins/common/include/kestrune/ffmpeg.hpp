#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune {

// "ffmpeg", else "ffmpeg.exe", on the executable search path, or nothing.
std::optional<std::filesystem::path> which_ffmpeg();

// The ffmpeg the installer lays out beside the executable: "ffmpeg.exe", else
// "ffmpeg", in its folder "ffmpeg".
std::optional<std::filesystem::path> bundled_ffmpeg();

// True when this is the packaged executable: one with its own ffmpeg beside
// it, as the installer leaves it. The self-test reports it as "frozen".
bool is_packaged();

// The packaged executable's resource folder: the folder it lives in.
std::filesystem::path resource_dir();

// The ffmpeg the executable uses: for the packaged executable "ffmpeg.exe",
// else "ffmpeg", in the subfolder "ffmpeg" of its resource folder, the first
// that exists; otherwise which_ffmpeg().
std::optional<std::filesystem::path> app_ffmpeg();

// An ffmpeg argument of the pipeline methods: absent means which_ffmpeg(), an
// empty path means "no ffmpeg" (tests and callers that looked already).
std::optional<std::filesystem::path>
resolve_ffmpeg(const std::optional<std::filesystem::path>& given);

// Seconds of media in `media`: ffprobe from the search path (else the one beside
// `ffmpeg`), else the "Duration:" line of ffmpeg's banner; nothing on any failure.
std::optional<double>
probe_duration(const std::filesystem::path& media,
               const std::optional<std::filesystem::path>& ffmpeg = std::nullopt);

// Seconds of media in a file that can be played to its end: an MP4 whose
// boxes fill the file, with the duration its header declares (else ffprobe's,
// for a fragmented one). Nothing for a file cut short or not an MP4 at all,
// and where neither its header nor a probe gives a duration.
std::optional<double>
playable_duration(const std::filesystem::path& media,
                  const std::optional<std::filesystem::path>& ffmpeg = std::nullopt);

// Reads the "Duration: HH:MM:SS.ss" of an ffmpeg banner (standard error).
std::optional<double> parse_banner_duration(std::string_view banner);

// Reads ffprobe's "format=duration" output: one decimal number, white space around it.
std::optional<double> parse_probe_output(std::string_view output);

} // namespace kestrune
