#pragma once

#include <filesystem>
#include <optional>

namespace kestrune {

// The duration an MP4 (ISO base media) file declares in its movie header, in
// seconds; nothing when the file is not such a file, is fragmented (no
// duration in the header) or cannot be read. Reading one box header after
// another costs a few small reads, where starting ffprobe costs a tenth of a
// second, and every clip is probed twice.
std::optional<double> mp4_duration(const std::filesystem::path& media);

// True when `media` is an MP4 whose top-level boxes fill the file exactly: a
// copy or a download cut short ends inside its last box, and a header that
// was written first still declares the whole duration.
bool mp4_is_whole(const std::filesystem::path& media);

} // namespace kestrune
