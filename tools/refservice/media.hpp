// Video work with ffmpeg: the vertical Short, the silence check and the caption preview.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace refsvc {

// How one Short looks; keys as the account offers them, already checked.
struct Look {
    std::string layout;
    std::string style;
    std::string font;
    std::string position;
};

struct MediaResult {
    bool ok = false;
    std::string error;
};

std::optional<double> probe_duration(const std::filesystem::path& media);

// True when the audio (of the last `keep_last` seconds, 0 for all) carries no sound;
// a file without an audio stream counts as silent.
bool is_silent(const std::filesystem::path& media, int keep_last);

// A 1080x1920 H.264/AAC MP4 arranged by the layout; the caption is burnt in unless empty.
MediaResult make_short(const std::filesystem::path& in, const std::filesystem::path& out,
                       const Look& look, int keep_last, const std::string& caption,
                       const std::filesystem::path& work_dir);

// A 270x480 PNG of a test picture in the layout, with the caption as it would look.
MediaResult make_preview(const std::filesystem::path& out, const Look& look,
                         const std::string& caption, const std::filesystem::path& work_dir);

// The ffmpeg filter graph from input [0:v] to [v]; exposed for tests of distinct layouts.
std::string layout_graph(const std::string& layout, int width, int height);

} // namespace refsvc
