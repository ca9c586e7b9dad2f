// The engine while OBS streams: the stream's state and bitrate through
// obs-websocket, and what "while_live" makes of a clip and a retry pass.
#include "engine/engine.hpp"
#include "engine/gentle_rate.hpp"

#include <charconv>

namespace kestrune::engine {

// The floor the tray offers is the one the helper holds any cap to.
static_assert(live::MIN_KBPS == static_cast<long long>(MIN_UPLOAD_KBPS));

namespace {

// A profile parameter's value ("parameterValue", a string or null).
std::optional<std::string> profile_parameter(obsws::OBSClient& client, const char* category,
                                             const char* name) {
    const json reply = client.call("GetProfileParameter",
                                   json{{"parameterCategory", category}, {"parameterName", name}});
    const json value = member_or_null(reply, "parameterValue");
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

} // namespace

bool Engine::obs_streaming() {
    const auto client = obs();
    if (!client) {
        return false;
    }
    try {
        return bool_or(client->call("GetStreamStatus"), "outputActive", false);
    } catch (const std::exception& error) {
        options_.log(std::string("GetStreamStatus: ") + error.what());
        return false;
    }
}

std::optional<long long> Engine::obs_stream_kbps() {
    const auto client = obs();
    if (!client) {
        return std::nullopt;
    }
    try {
        // Advanced mode keeps it in the encoder's own file: the gentlest cap then.
        if (profile_parameter(*client, "Output", "Mode").value_or("Simple") != "Simple") {
            return std::nullopt;
        }
        const auto text = profile_parameter(*client, "SimpleOutput", "VBitrate");
        long long kbps = 0;
        if (!text || text->size() > 12 ||
            std::from_chars(text->data(), text->data() + text->size(), kbps).ec != std::errc()) {
            return std::nullopt;
        }
        return kbps;
    } catch (const std::exception& error) {
        options_.log(std::string("GetProfileParameter: ") + error.what());
        return std::nullopt;
    }
}

LiveUpload Engine::live_upload() {
    const std::string choice = settings_->text("while_live");
    if (choice == "full_speed" || !obs_streaming()) {
        return {};
    }
    LiveUpload live;
    live.live = true;
    if (choice == "after_stream") {
        live.keep_for_later = true;
        return live;
    }
    live.kbps = static_cast<std::uint64_t>(
        live::gentle_kbps(obs_stream_kbps(), settings_->number("live_upload_kbps")));
    return live;
}

bool Engine::stream_stopped() {
    const bool now = obs_streaming();
    // OBS's event covers a stop and a new start between two passes, which
    // the state alone would miss.
    const auto client = obs();
    const bool said_stopped = client && client->take_stream_stopped();
    return (was_streaming_.exchange(now) && !now) || said_stopped;
}

} // namespace kestrune::engine
