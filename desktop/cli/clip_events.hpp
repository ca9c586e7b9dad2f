// What --process and --retry tell about clips: the pipeline's log lines that
// go out as "log" events, and the event of each clip's outcome.
#pragma once

#include "helper.hpp"
#include "kestrune/client.hpp"

#include <filesystem>
#include <string>

namespace kestrune::cli {

// The ffmpeg a clip run uses (the one given, else the executable's own); an
// empty path tells the pipeline there is none. Looked up once per run.
std::filesystem::path clip_ffmpeg(const HelperContext& ctx);

// From now on the client's lines go to the helper log, and the forwarded
// ones out as "log" events as well. With --progress a clip's stages go out as
// "progress" events ({"stage": "uploading", "percent": 40}, "processing",
// "downloading").
void forward_clip_lines(HelperContext& ctx);

// The lines the dock sees: the raw clip once it is safe, the monthly usage
// once it is uploaded. Every line also goes to the helper log.
bool forwarded(const std::string& line);

// "done", "pending" or "error" (with the friendly sentence and the "relink"
// flag) for one clip's outcome.
json result_event(const JobOutcome& outcome);

} // namespace kestrune::cli
