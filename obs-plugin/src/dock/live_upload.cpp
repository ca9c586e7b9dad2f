/*
 * Translates the streamer's choice for uploads during a stream to and from its saved key, and
 * turns it into command-line arguments. Rates and their wording are passed through to the live
 * functions, so this code holds no rate arithmetic. A retry pass reuses the arguments of a normal
 * run, except when the choice means that no pass should run.
 */
#include "dock/live_upload.hpp"

#include "engine/gentle_rate.hpp"

namespace kestrune {

// The header repeats these limits as its own constants, so the build stops if either pair drifts
// apart.
static_assert(minGentleKbps == live::MIN_KBPS && maxGentleKbps == live::MAX_KBPS);

QString whileLiveKey(WhileLive choice) {
    switch (choice) {
    case WhileLive::afterStream:
        return QStringLiteral("after_stream");
    case WhileLive::fullSpeed:
        return QStringLiteral("full_speed");
    case WhileLive::gentle:
        break;
    }
    return QStringLiteral("gentle");
}

WhileLive whileLiveFromKey(const QString& key) {
    // Comparing against whileLiveKey keeps reading and writing on one spelling. "gentle" itself
    // needs no test, as it takes the fallback.
    for (const WhileLive choice : {WhileLive::afterStream, WhileLive::fullSpeed}) {
        if (key == whileLiveKey(choice)) {
            return choice;
        }
    }
    return WhileLive::gentle;
}

std::int64_t gentleUploadKbps(std::optional<std::int64_t> streamVideoKbps,
                              std::int64_t chosenKbps) {
    return live::gentle_kbps(streamVideoKbps, chosenKbps);
}

QString rateText(std::int64_t kbps) {
    return QString::fromStdString(live::rate_text(kbps));
}

QStringList liveProcessArguments(WhileLive choice, std::int64_t kbps) {
    switch (choice) {
    case WhileLive::gentle:
        return {QStringLiteral("--upload-kbps"), QString::number(kbps), QStringLiteral("--live")};
    case WhileLive::afterStream:
        return {QStringLiteral("--keep-for-later"), QStringLiteral("--live")};
    case WhileLive::fullSpeed:
        break;
    }
    return {};
}

// An empty list and nullopt differ: fullSpeed gives an empty list, a pass without extra arguments.
std::optional<QStringList> liveRetryArguments(WhileLive choice, std::int64_t kbps) {
    if (choice == WhileLive::afterStream) {
        return std::nullopt;
    }
    return liveProcessArguments(choice, kbps);
}

} // namespace kestrune
