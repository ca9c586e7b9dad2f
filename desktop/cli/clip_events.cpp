// What --process and --retry tell about clips.
#include "clip_events.hpp"

#include "events.hpp"
#include "friendly.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/ffmpeg.hpp"

namespace kestrune::cli {
std::filesystem::path clip_ffmpeg(const HelperContext& ctx) {
    return ctx.ffmpeg ? *ctx.ffmpeg : app_ffmpeg().value_or(std::filesystem::path());
}

void forward_clip_lines(HelperContext& ctx) {
    spdlog::logger& log = ctx.log;
    // The callback keeps a reference to the logger, not a copy, so the logger must live for as
    // long as the client can still log.
    ctx.client.set_log([&log](const std::string& line) {
        log.info(line);
        if (forwarded(line)) {
            emit(json{{"event", "log"}, {"message", cut_message(line)}});
        }
    });
    if (!ctx.args.progress) {
        return;
    }
    // A stage without a known percentage goes out with no "percent" field at all, rather than with
    // null or 0.
    ctx.client.set_progress([](const std::string& stage, std::optional<int> percent) {
        json event{{"event", "progress"}, {"stage", stage}};
        if (percent) {
            event["percent"] = *percent;
        }
        emit(event);
    });
}

bool forwarded(const std::string& line) {
    // The first test matches only at the start of the line, the second anywhere in it. "clip
    // uploaded" passes, but "note: Kestrune: saved" does not.
    return line.rfind("Kestrune: saved", 0) == 0 || line.find("uploaded") != std::string::npos;
}

// Turns the outcome's status into one event. The optional fields "note" and "kept_for_later"
// appear only when they apply, so a reader has to treat them as absent by default.
json result_event(const JobOutcome& outcome) {
    const std::string status = text_or(outcome, "status");
    if (status == "done") {
        json event{{"event", "done"},
                   {"raw", member_or_null(outcome, "raw")},
                   {"formatted", member_or_null(outcome, "formatted")}};
        if (outcome.contains("note")) {
            event["note"] = outcome["note"];
        }
        return event;
    }
    if (status == "pending") {
        json event{{"event", "pending"},
                   {"raw", member_or_null(outcome, "raw")},
                   {"pending", member_or_null(outcome, "pending")}};
        if (bool_or(outcome, "kept_for_later", false)) {
            event["kept_for_later"] = true;
        }
        return event;
    }
    if (status == "error") {
        // The HTTP status is passed on and also decides "relink": 401 gives true, while 500 or a
        // null status gives false.
        const json http = member_or_null(outcome, "http");
        return json{{"event", "error"},
                    {"raw", member_or_null(outcome, "raw")},
                    {"error", friendly(outcome)},
                    {"http", http},
                    {"relink", http == 401}};
    }
    // A status other than the three above, a missing one included, is still told as an error,
    // without "http" and never asking to relink.
    return json{{"event", "error"},
                {"raw", member_or_null(outcome, "raw")},
                {"error", friendly(outcome)},
                {"relink", false}};
}

} // namespace kestrune::cli
