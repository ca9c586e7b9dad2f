/*
 * Fetches a preview picture for the chosen look into the configuration folder and reports its
 * path, or the kind of failure, as one event.
 */
#include "commands.hpp"
#include "events.hpp"
#include "kestrune/errors.hpp"

namespace kestrune::cli {

int cmd_preview(HelperContext& ctx) {
    const auto destination = config_dir() / "preview.png";
    const auto& a = ctx.args;
    try {
        // Options that were not given go out as empty strings.
        ctx.client.preview(a.layout.value_or(""), a.style.value_or(""), a.font.value_or(""),
                           a.caption_position.value_or(""), destination);
    } catch (const std::exception& error) {
        ctx.log.info("preview failed: {}", error.what());
        emit(json{{"event", "preview"}, {"path", nullptr}, {"error", failure_kind(error)}});
        return 1;
    }
    emit(json{{"event", "preview"}, {"path", destination.string()}});
    return 0;
}

} // namespace kestrune::cli
