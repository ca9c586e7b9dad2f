// --check-update, --download-update and --install-update: one flow that stops
// after the check, after the verified download, or after starting the installer.
#include "commands.hpp"
#include "events.hpp"
#include "kestrune/errors.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/launch.hpp"

namespace kestrune::cli {
namespace {

// Each stage includes those before it: after_install also checks and downloads.
enum class Stop { after_check, after_download, after_install };

json update_event(const updater::UpdateInfo& info) {
    json event{{"event", "update"}};
    // Named, so the fields outlive the loop over them.
    const json fields = info.to_json();
    for (const auto& [key, value] : fields.items()) {
        event[key] = value;
    }
    return event;
}

void emit_progress(const std::string& latest, int percent) {
    // For version 1.2.0 at 40 the message is "Downloading Kestrune v1.2.0… 40%".
    emit(json{
        {"event", "progress"},
        {"phase", "download"},
        {"percent", percent},
        {"message", "Downloading Kestrune v" + latest + "… " + std::to_string(percent) + "%"}});
}

// The one-word kind shown in the failure texts.
std::string kind_of(const std::exception& failure) {
    // The updater's own types are told apart first; the rest fall to failure_kind.
    if (dynamic_cast<const updater::RefusedUrl*>(&failure) != nullptr) {
        return "url";
    }
    if (dynamic_cast<const updater::UnsupportedPlatform*>(&failure) != nullptr) {
        return "unsupported";
    }
    return failure_kind(failure);
}

// Runs the stages in order and returns at the one asked for, so the three commands share one set
// of events and error texts. Each return follows a closing event and gives 0, or 1 after a
// failure. Standard exceptions thrown by the stages end here as an "error" event and do not reach
// the caller.
int run_update(HelperContext& ctx, Stop stop) {
    try {
        const updater::UpdateInfo info = updater::check(ctx.client);
        if (stop == Stop::after_check) {
            emit(update_event(info));
            return 0;
        }
        // Only a download or install run gets here. Having nothing newer is a success: the check's
        // fields go out with "installed" set to false, and the exit code is 0.
        if (!info.update) {
            json event = update_event(info);
            event["installed"] = false;
            emit(event);
            return 0;
        }
        // Read only once info.update is true; the code relies on latest being set then. The
        // reference points into info, which outlives the progress callback.
        const std::string& latest = *info.latest;
        emit_progress(latest, 0);
        const auto installer =
            updater::download_verified(info.url, info.sha256, std::nullopt,
                                       [&latest](int percent) { emit_progress(latest, percent); });
        if (stop == Stop::after_download) {
            emit(json{{"event", "downloaded"}, {"latest", latest}, {"path", installer.string()}});
            return 0;
        }
        emit(json{{"event", "progress"}, {"message", "Installing (approve the Windows prompt)…"}});
        // A false return is taken as a declined prompt and ends the run with 1; an exception goes
        // to the handlers below.
        if (!updater::launch(installer)) {
            emit(json{{"event", "error"},
                      {"error", "Update cancelled (the Windows admin prompt was declined)."}});
            return 1;
        }
        emit(json{{"event", "update_started"},
                  {"latest", latest},
                  {"message", "Installing v" + latest + ". Restart OBS when it finishes."}});
        return 0;
    } catch (const updater::ShaMismatch& rejected) {
        // This handler stands ahead of the general one, so a checksum mismatch gets its own text
        // rather than the advice to press Retry.
        ctx.log.warn("update rejected: {}", rejected.what());
        emit(json{{"event", "error"},
                  {"error", std::string("Update rejected: ") + rejected.what() +
                                ". Nothing was installed."}});
        return 1;
    } catch (const std::exception& failure) {
        const std::string kind = kind_of(failure);
        ctx.log.warn("update failed: {}: {}", kind, failure.what());
        // The wording follows the stage asked for, not the one that threw: a refused URL gives
        // "Update download failed (url)" in a download or install run.
        emit(json{{"event", "error"},
                  {"error", stop == Stop::after_check
                                ? "Couldn't check for updates (" + kind + "). Try again later."
                                : "Update download failed (" + kind +
                                      "). Check your connection and press Retry."}});
        return 1;
    }
}

} // namespace

int cmd_check_update(HelperContext& ctx) {
    return run_update(ctx, Stop::after_check);
}

int cmd_download_update(HelperContext& ctx) {
    return run_update(ctx, Stop::after_download);
}

int cmd_install_update(HelperContext& ctx) {
    return run_update(ctx, Stop::after_install);
}

} // namespace kestrune::cli
