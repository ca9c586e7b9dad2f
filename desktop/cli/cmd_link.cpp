// --link: links this computer to an account; the OBS module's Connect account
// button reads its "code" events and opens each page itself.
#include "commands.hpp"
#include "events.hpp"
#include "kestrune/platform/host_name.hpp"
#include "linking/linker.hpp"

#include <optional>

namespace kestrune::cli {

namespace {

json login_of(const json& record) {
    const auto it = record.find("login");
    return it != record.end() ? *it : json(nullptr);
}

} // namespace

int cmd_link(HelperContext& ctx) {
    if (const auto record = ctx.client.linked()) {
        emit(json{{"event", "linked"}, {"login", login_of(*record)}});
        return 0;
    }

    std::optional<linking::Linker> linker;
    linking::Linker::Options options;
    options.on_change = [&linker] {
        const linking::LinkCode shown = linker->current();
        // The code vanishing at the end of the run is not news to the reader.
        if (shown.code && !shown.code->empty()) {
            emit(json{{"event", "code"},
                      {"code", *shown.code},
                      {"url", shown.url ? json(*shown.url) : json(nullptr)}});
        }
    };
    linking::Linker::OpenUrl open_url;
    if (!ctx.args.no_browser) {
        open_url = ctx.open_url;
    }
    linker.emplace(ctx.client, "OBS on " + platform::host_name(), std::move(open_url),
                   linking::Linker::Notify(), std::move(options));

    const linking::LinkResult result = linker->run(true);
    if (!result) {
        ctx.log.info("link: no code was approved");
        emit(json{{"event", "error"}, {"error", "link expired; click Connect again"}});
        return 1;
    }
    ctx.log.info("link: linked");
    emit(json{{"event", "linked"}, {"login", login_of(*result)}});
    return 0;
}

} // namespace kestrune::cli
