/*
 * Builds ffmpeg and ffprobe command lines, runs them through run_process and reads the outcome
 * from the exit code and the captured output. The two renderers share framed_graph, which takes
 * the graph from layout_graph and lays the caption on top, so a preview is arranged by the same
 * code as the finished video. Both write to a part file next to the target and rename it only on
 * success, so a failed run leaves nothing half-written under the final name.
 */
#include "media.hpp"

#include "process.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <vector>

namespace refsvc {

namespace fs = std::filesystem;

namespace {

// Bounds the silence check and the preview as well as the ffprobe calls; only make_short gets the
// longer limit.
constexpr int probe_timeout_s = 30;
constexpr int encode_timeout_s = 600;
// Louder than this (peak, dBFS) counts as sound worth captioning.
constexpr double silence_peak_db = -50.0;

// Rounds down to an even number, at least 2: 7 gives 6 and 1 gives 2. The 4:2:0 video of the Short
// needs even sides.
int even(int v) {
    return std::max(2, v - v % 2);
}

std::string num(int v) {
    return std::to_string(v);
}

// Fills w×h completely: the picture is scaled until neither side falls short, then the overhang is
// cropped equally on both sides. A 1920x1080 clip in a 1080x1920 frame grows to about 3413x1920
// and loses its left and right.
std::string cover(int w, int h) {
    return "scale=" + num(w) + ":" + num(h) +
           ":force_original_aspect_ratio=increase,crop=" + num(w) + ":" + num(h) + ",setsar=1";
}

// Shows the whole picture inside w×h without cropping. Keeping the ratio can give an odd side, so
// a second scale rounds both down to even: 1920x1080 in a 1080x1920 frame comes out 1080 wide and
// about 607 high before that step.
std::string fit(int w, int h) {
    return "scale=" + num(w) + ":" + num(h) +
           ":force_original_aspect_ratio=decrease,scale=trunc(iw/2)*2:trunc(ih/2)*2,setsar=1";
}

std::string font_file(const std::string& key) {
    static const char* const dir = "/usr/share/fonts/truetype/dejavu/";
    std::string face = "DejaVuSansCondensed-Bold.ttf"; // bebas, and anything unknown
    if (key == "montserrat")
        face = "DejaVuSans-Bold.ttf";
    else if (key == "inter")
        face = "DejaVuSans.ttf";
    else if (key == "bangers")
        face = "DejaVuSerif-BoldItalic.ttf";
    return std::string(dir) + face;
}

// Single-quoted filter option value: only the quote itself needs care.
std::string quoted(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The layouts that layout_graph builds from two panes, one above the other. A new layout of that
// kind belongs here too, or its default caption lands near the bottom instead of in the middle.
bool stacked(const std::string& layout) {
    return layout == "vtuber" || layout == "facecam" || layout == "podcast";
}

// Sizes derive from the width, so the small preview keeps the proportions of the Short: the font
// is 90 at width 1080 and 22 at 270, or 120 and 30 for "meme". A style without a branch of its
// own, "none" included, gets the onyx box, so a caller that wants no text must pass an empty
// caption to framed_graph.
std::string caption_filter(const Look& look, int w, int h, const fs::path& text_file) {
    std::string pos = look.position;
    if (pos != "top" && pos != "middle" && pos != "bottom")
        pos = stacked(look.layout) ? "middle" : "bottom";
    const int size = look.style == "meme" ? w / 9 : w / 12;
    // The text's lower edge sits at 82% of the height, about 1574 of 1920, so a caption of several
    // lines grows upwards.
    std::string y = "h*0.82-text_h";
    if (pos == "top")
        y = "h*0.10";
    else if (pos == "middle")
        y = "(h-text_h)/2";

    // The text comes from a file, so its quotes and colons need no escaping in the graph, and
    // expansion=none keeps a "%" in it literal.
    std::string f = "drawtext=expansion=none:textfile=" + quoted(text_file.string());
    const std::string font = font_file(look.font);
    // Without the font file the option is left out, and the choice of a default font falls to
    // ffmpeg.
    if (fs::exists(font))
        f += ":fontfile=" + quoted(font);
    f += ":fontsize=" + num(size) + ":x=(w-text_w)/2:y=" + y;
    if (look.style == "neon") {
        f += ":fontcolor=0x39FF14:borderw=" + num(std::max(1, w / 216)) +
             ":bordercolor=0xFF00FF:shadowcolor=0x00FFFF@0.8:shadowx=" + num(std::max(1, w / 360)) +
             ":shadowy=" + num(std::max(1, w / 360));
    } else if (look.style == "clean") {
        f += ":fontcolor=white:borderw=" + num(std::max(1, w / 360)) + ":bordercolor=black@0.8";
    } else if (look.style == "meme") {
        f += ":fontcolor=white:borderw=" + num(std::max(2, w / 120)) + ":bordercolor=black";
    } else { // onyx
        f += ":fontcolor=white:box=1:boxcolor=black@0.65:boxborderw=" + num(std::max(2, w / 45));
    }
    (void)h;
    return f;
}

// Takes the text by value, so upper-casing for "meme" leaves the caller's caption alone. The
// temporary stream closes at the end of its statement, which puts the text on disk before ffmpeg
// opens the file.
std::string write_caption(const fs::path& dir, const std::string& name, std::string text,
                          const std::string& style) {
    if (style == "meme")
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    fs::create_directories(dir);
    const fs::path file = dir / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file.string();
}

// Trailing line ends go first, otherwise output that ends in a newline would give an empty string:
// "a\nb\n" gives "b".
std::string last_line(const std::string& output) {
    std::string s = output;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    const auto nl = s.find_last_of('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

// ffprobe prints one index per audio stream, so any digit means there is one. A failed probe
// counts as no audio.
bool has_audio(const fs::path& media) {
    const ProcResult r =
        run_process({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                     "stream=index", "-of", "csv=p=0", media.string()},
                    probe_timeout_s);
    return r.exit_code == 0 && r.output.find_first_of("0123456789") != std::string::npos;
}

} // namespace

// Each branch must end in exactly "[v]", because framed_graph cuts off those three characters to
// append the caption. For stacked layouts the lower pane gets h - top, which stays even as both
// are even: at 1920 high, "vtuber" splits into 768 and 1152, "facecam" into 640 and 1280,
// "podcast" into 960 twice.
std::string layout_graph(const std::string& layout, int width, int height) {
    const int w = even(width);
    const int h = even(height);
    if (layout == "gameplay")
        return "[0:v]" + cover(w, h) + "[v]";
    if (layout == "vtuber") {
        const int top = even(h * 2 / 5);
        // The upper pane is the bottom-right part of the clip, a third wide and half high: 640x540
        // at 1280,540 of a 1920x1080 source.
        return "[0:v]split=2[a][b];[a]crop=iw/3:ih/2:iw*2/3:ih/2," + cover(w, top) + "[t];[b]" +
               cover(w, h - top) + "[u];[t][u]vstack=inputs=2[v]";
    }
    if (layout == "facecam") {
        const int top = even(h / 3);
        return "[0:v]split=2[a][b];[a]crop=iw/4:ih/4:0:0," + cover(w, top) + "[t];[b]" +
               cover(w, h - top) + "[u];[t][u]vstack=inputs=2[v]";
    }
    if (layout == "podcast") {
        const int top = even(h / 2);
        return "[0:v]split=2[a][b];[a]crop=iw/2:ih:0:0," + cover(w, top) +
               "[t];[b]crop=iw/2:ih:iw/2:0," + cover(w, h - top) + "[u];[t][u]vstack=inputs=2[v]";
    }
    // vtuber-bubble and any layout this service does not draw itself: blurred fill,
    // the clip centred, and the top-left corner (a face cam) in a framed bubble. The fill
    // is blurred at a quarter of the size: the same look for a fraction of the work.
    const int bubble = even(w / 3);
    // At width 1080 the bubble is 360, the frame 6 and the blur 5, so the padded bubble measures
    // 372. At 270 the lower limits apply and keep a frame and a blur of 2, where the division
    // gives 1.
    const int frame = std::max(2, w / 180);
    const int blur = std::max(2, w / 216);
    const std::string place = ":format=yuv420:eval=init";
    return "[0:v]split=3[a][b][c];[a]" + cover(even(w / 4), even(h / 4)) + ",boxblur=" + num(blur) +
           ":2,scale=" + num(w) + ":" + num(h) + ",setsar=1[bg];[b]" + fit(w, h) +
           "[fg];[c]crop=iw/3:ih/3:0:0," + cover(bubble, bubble) +
           ",pad=" + num(bubble + 2 * frame) + ":" + num(bubble + 2 * frame) + ":" + num(frame) +
           ":" + num(frame) + ":white[bub];[bg][fg]overlay=(W-w)/2:(H-h)/2" + place +
           "[m];[m][bub]overlay=" + num(w / 16) + ":" + num(h / 12) + place + "[v]";
}

// Gives nothing when ffprobe fails or prints no number; std::stod ignores the line end after the
// value.
std::optional<double> probe_duration(const fs::path& media) {
    const ProcResult r = run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                      "-of", "csv=p=0", media.string()},
                                     probe_timeout_s);
    if (r.exit_code != 0)
        return std::nullopt;
    try {
        return std::stod(r.output);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Each failure on the way, from the probe to an unreadable report, also answers true, so a caller
// cannot tell a broken file from a quiet one.
bool is_silent(const fs::path& media, int keep_last) {
    if (!has_audio(media))
        return true;
    // No "-v error" here: volumedetect reports its peak at the info level, and hiding that would
    // make every file look silent.
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostdin"};
    if (keep_last > 0) {
        args.push_back("-sseof");
        args.push_back("-" + std::to_string(keep_last));
    }
    args.insert(args.end(),
                {"-i", media.string(), "-map", "0:a:0", "-af", "volumedetect", "-f", "null", "-"});
    const ProcResult r = run_process(args, probe_timeout_s);
    static const std::regex peak(R"(max_volume:\s*(-?inf|-?[0-9.]+) dB)");
    std::smatch m;
    if (r.exit_code != 0 || !std::regex_search(r.output, m, peak))
        return true;
    const std::string v = m[1].str();
    if (v.find("inf") != std::string::npos)
        return true;
    // A peak of -12.3 is sound and -91.0 is silence; exactly -50.0 still counts as sound.
    return std::stod(v) < silence_peak_db;
}

namespace {

// The layout's filter graph for a W×H frame, with the caption burnt in on
// top when there is one; its output pad is [v].
std::string framed_graph(const Look& look, int W, int H, const std::string& caption,
                         const fs::path& work_dir, const std::string& name) {
    std::string graph = layout_graph(look.layout, W, H);
    if (!caption.empty()) {
        const std::string text = write_caption(work_dir, name + ".txt", caption, look.style);
        // Renames the final pad so the caption filter can follow it: "...[v]" becomes
        // "...[pre];[pre]drawtext...[v]".
        graph.replace(graph.size() - 3, 3,
                      "[pre];[pre]" + caption_filter(look, W, H, text) + "[v]");
    }
    return graph;
}

} // namespace

// The caption file is named after the stem of `out`, so jobs that run at the same time in one
// work_dir need outputs with different stems.
MediaResult make_short(const fs::path& in, const fs::path& out, const Look& look, int keep_last,
                       const std::string& caption, const fs::path& work_dir) {
    constexpr int W = 1080;
    constexpr int H = 1920;
    const std::string graph = framed_graph(look, W, H, caption, work_dir, out.stem().string());
    const bool audio = has_audio(in);
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"};
    // An input option, so it must come before "-i"; a keep_last of 30 starts reading 30 seconds
    // before the end.
    if (keep_last > 0) {
        args.push_back("-sseof");
        args.push_back("-" + std::to_string(keep_last));
    }
    args.insert(args.end(), {"-i", in.string()});
    if (!audio) // a Short always carries an AAC track, silent when the clip had none
        args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
    // The silent source is the second input, hence 1:a:0 when the clip has no audio of its own.
    args.insert(args.end(),
                {"-filter_complex", graph, "-map", "[v]", "-map", audio ? "0:a:0" : "1:a:0"});
    // The generated silence has no end, so "-shortest" is what stops the encode when the picture
    // runs out.
    args.insert(args.end(), {"-c:v",      "libx264",   "-preset",   "ultrafast", "-crf", "30",
                             "-pix_fmt",  "yuv420p",   "-r",        "30",        "-c:a", "aac",
                             "-b:a",      "128k",      "-ar",       "48000",     "-ac",  "2",
                             "-shortest", "-movflags", "+faststart"});
    // The name keeps an .mp4 ending because ffmpeg picks the container from it. Being in the same
    // folder lets the rename replace the target in one step.
    const fs::path part = out.string() + ".part.mp4";
    args.push_back(part.string());
    const ProcResult r = run_process(args, encode_timeout_s);
    if (r.exit_code != 0) {
        // Removing a file that does not exist is no error, which covers a run that ended before
        // ffmpeg created it.
        fs::remove(part);
        return {false, r.timed_out ? "ffmpeg took too long" : "ffmpeg: " + last_line(r.output)};
    }
    fs::rename(part, out);
    return {true, {}};
}

// Renders a single frame of a generated 16:9 test picture, so it needs no clip. The bitexact flags
// keep encoder version details out of the PNG.
MediaResult make_preview(const fs::path& out, const Look& look, const std::string& caption,
                         const fs::path& work_dir) {
    constexpr int W = 270;
    constexpr int H = 480;
    const std::string graph = framed_graph(look, W, H, caption, work_dir, out.stem().string());
    const fs::path part = out.string() + ".part.png";
    const ProcResult r = run_process({"ffmpeg",
                                      "-hide_banner",
                                      "-nostdin",
                                      "-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=size=640x360:rate=1",
                                      "-filter_complex",
                                      graph,
                                      "-map",
                                      "[v]",
                                      "-frames:v",
                                      "1",
                                      "-fflags",
                                      "+bitexact",
                                      "-flags",
                                      "+bitexact",
                                      "-f",
                                      "image2",
                                      "-c:v",
                                      "png",
                                      part.string()},
                                     probe_timeout_s);
    if (r.exit_code != 0) {
        fs::remove(part);
        return {false, "ffmpeg: " + last_line(r.output)};
    }
    fs::rename(part, out);
    return {true, {}};
}

} // namespace refsvc
