// --process FILE: keep the saved replay's clip, retry parked jobs, then turn
// the new clip into Shorts; or, while OBS streams, keep it for after the stream.
#include "clip_events.hpp"
#include "commands.hpp"
#include "events.hpp"
#include "kestrune/clip_length.hpp"
#include "kestrune/deferred_parks.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace kestrune::cli {

int cmd_process(HelperContext& ctx) {
    const std::filesystem::path replay = platform::utf8_path(*ctx.args.value);
    std::error_code missing;
    if (!std::filesystem::exists(replay, missing)) {
        emit(json{{"event", "error"}, {"error", "replay file not found"}});
        return 1;
    }
    // Reading a FIFO or a device would block the run (and ffmpeg) for ever.
    const auto type = std::filesystem::status(replay, missing).type();
    if (type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::socket ||
        type == std::filesystem::file_type::character ||
        type == std::filesystem::file_type::block) {
        emit(json{{"event", "error"}, {"error", "replay file is not a regular file"}});
        return 1;
    }
    if (!ctx.client.linked()) {
        emit(json{{"event", "error"}, {"error", "not connected"}, {"relink", true}});
        return 1;
    }
    const int seconds = std::clamp(ctx.args.seconds, MIN_CLIP_SECONDS, MAX_CLIP_SECONDS);
    Prefs prefs;
    prefs.layout = ctx.args.layout.value_or("");
    prefs.style = ctx.args.style.value_or("");
    prefs.font = ctx.args.font.value_or("");
    prefs.caption_position = ctx.args.caption_position.value_or("");

    const std::filesystem::path ffmpeg = clip_ffmpeg(ctx);
    ctx.client.set_upload_kbps(ctx.args.upload_kbps);

    spdlog::logger& log = ctx.log;
    forward_clip_lines(ctx);

    // The new clip is kept locally first, whatever state the network and the
    // queue are in; then the parked jobs go, oldest first, before its upload.
    // A pass that finds the service unreachable stops there, so the new clip
    // waits out one time-out at most before it is tried once itself.
    std::optional<KeptClip> kept;
    try {
        kept = ctx.client.keep_clip(replay, seconds, ctx.args.scene, prefs, ffmpeg);
    } catch (const std::exception& failure) {
        // Neither a trim nor a copy could be made (a full disk): no job, and
        // the replay OBS wrote is left as it is.
        log.info("clip not saved: {}", failure.what());
        emit(json{{"event", "error"},
                  {"error", "Clip not saved: " + cut_message(failure.what())},
                  {"relink", false}});
        return 1;
    }
    KeptClip& clip = *kept;
    if (ctx.args.keep_for_later) {
        // Nothing goes out while the stream runs, not even the parked jobs.
        const JobOutcome outcome = ctx.client.keep_for_later(clip);
        emit(result_event(outcome));
        return text_or(outcome, "status") == "pending" ? 0 : 1;
    }
    // The jobs that fail again, the new clip among them, are re-parked with
    // one flush to the disk for all of them (see DeferredParks).
    DeferredParks parked_again([&ctx](const std::string& line) { ctx.client.log(line); });
    PassState pass;
    pass.deferred_parks = &parked_again;
    pass.drop_outcomes = true; // only the new clip's outcome is told
    pass.live = ctx.args.live;
    try {
        (void)ctx.client.retry_pending(ffmpeg, &pass);
    } catch (const std::exception& failure) {
        // The new clip matters more than the old ones.
        log.info("retry_pending failed: {}", failure.what());
    }
    const JobOutcome outcome = ctx.client.run_clip(clip, ffmpeg, &pass);
    parked_again.commit();
    const std::string status = text_or(outcome, "status");
    if (status != "done" && status != "pending") {
        const json error = member_or_null(outcome, "error");
        log.info("process {}: {}", status,
                 error.is_string() ? error.get<std::string>() : std::string());
    }
    emit(result_event(outcome));
    return status == "done" || status == "pending" ? 0 : 1;
}

} // namespace kestrune::cli
