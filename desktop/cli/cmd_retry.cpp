// --retry: one pass over the parked clips, without a new one, so clips kept
// while the service was away finish once it is back without another press.
#include "clip_events.hpp"
#include "commands.hpp"
#include "events.hpp"
#include "kestrune/deferred_parks.hpp"

#include <filesystem>
#include <system_error>

namespace kestrune::cli {
namespace {

// Parked job records ("….json") still in the pending folder.
int still_parked(const Kestrune& client) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(client.pending_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
            ++count;
        }
    }
    return count;
}

} // namespace

int cmd_retry(HelperContext& ctx) {
    if (!ctx.client.linked()) {
        emit(json{{"event", "error"}, {"error", "not connected"}, {"relink", true}});
        return 1;
    }
    const std::filesystem::path ffmpeg = clip_ffmpeg(ctx);
    ctx.client.set_upload_kbps(ctx.args.upload_kbps);
    forward_clip_lines(ctx);
    DeferredParks parked_again([&ctx](const std::string& line) { ctx.client.log(line); });
    PassState pass;
    pass.deferred_parks = &parked_again;
    pass.live = ctx.args.live;
    const std::vector<JobOutcome> outcomes = ctx.client.retry_pending(ffmpeg, &pass);
    parked_again.commit();
    json results = json::array();
    for (const JobOutcome& outcome : outcomes) {
        results.push_back(result_event(outcome));
    }
    emit(json{{"event", "retried"}, {"results", results}, {"waiting", still_parked(ctx.client)}});
    return 0;
}

} // namespace kestrune::cli
