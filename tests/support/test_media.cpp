/*
 * Builds ffmpeg and ffprobe command lines, runs them through run_command and turns a non-zero exit
 * into an exception that carries the tool's own output. make_clip writes a generated clip, probe
 * parses the JSON report on a file, and stream_of picks one stream out of that report.
 */
#include "test_media.hpp"

#include "kestrune/platform/text_encoding.hpp"
#include "run_command.hpp"

#include <stdexcept>
#include <vector>

namespace kestrune::testing {

void make_clip(const std::filesystem::path& out, double seconds, Audio audio,
               const std::string& size) {
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-v",
                                  "error",  "-y",           "-f",
                                  "lavfi",  "-i",           "testsrc=size=" + size + ":rate=30"};
    if (audio == Audio::tone)
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    else if (audio == Audio::silence)
        // 16-bit samples: ffmpeg builds without the 8-bit PCM decoder can read them.
        args.insert(args.end(),
                    {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo,aformat=sample_fmts=s16"});
    // These follow the inputs, so they apply to the output; -t is what ends the clip, as the
    // generated sources have no end of their own. 15 frames between keyframes at 30 per second
    // gives one each 0.5 s.
    args.insert(args.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
                             "ultrafast", "-g", "15", "-pix_fmt", "yuv420p"});
    if (audio != Audio::none)
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "96k"});
    // UTF-8 names, so a folder outside ASCII reaches ffmpeg whole on Windows too.
    const std::string name = platform::utf8_text(out);
    args.push_back(name);
    const CommandResult r = run_command(args);
    if (r.exit_code != 0)
        throw std::runtime_error("ffmpeg could not make " + name + ": " + r.output);
}

nlohmann::json probe(const std::filesystem::path& media) {
    const std::string name = platform::utf8_text(media);
    // run_command joins standard error to the output, so "-v error" is needed to keep the banner
    // and notes out of the text that is parsed as JSON below.
    const CommandResult r = run_command(
        {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", name});
    if (r.exit_code != 0)
        throw std::runtime_error("ffprobe could not read " + name + ": " + r.output);
    return nlohmann::json::parse(r.output);
}

nlohmann::json stream_of(const nlohmann::json& probed, const std::string& kind) {
    for (const auto& s : probed.value("streams", nlohmann::json::array()))
        if (s.value("codec_type", "") == kind)
            return s;
    // Becomes a JSON null, which callers can test with is_null().
    return nullptr;
}

} // namespace kestrune::testing
