#include "dock/live_upload.hpp"

#include <algorithm>

namespace kestrune {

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
    for (const WhileLive choice : {WhileLive::afterStream, WhileLive::fullSpeed}) {
        if (key == whileLiveKey(choice)) {
            return choice;
        }
    }
    return WhileLive::gentle;
}

std::int64_t gentleUploadKbps(std::optional<std::int64_t> streamVideoKbps,
                              std::int64_t chosenKbps) {
    if (chosenKbps > 0) {
        return std::clamp(chosenKbps, minGentleKbps, maxGentleKbps);
    }
    if (!streamVideoKbps || *streamVideoKbps <= 0 || *streamVideoKbps > maxStreamKbps) {
        return minGentleKbps;
    }
    return std::max(*streamVideoKbps / 2, minGentleKbps);
}

QString rateText(std::int64_t kbps) {
    if (kbps < 1000) {
        return QStringLiteral("%1 kbit/s").arg(kbps);
    }
    // One decimal at most, none when it is zero.
    const std::int64_t tenths = (kbps + 50) / 100;
    return tenths % 10 == 0 ? QStringLiteral("%1 Mbit/s").arg(tenths / 10)
                            : QStringLiteral("%1.%2 Mbit/s").arg(tenths / 10).arg(tenths % 10);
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

std::optional<QStringList> liveRetryArguments(WhileLive choice, std::int64_t kbps) {
    if (choice == WhileLive::afterStream) {
        return std::nullopt;
    }
    return liveProcessArguments(choice, kbps);
}

} // namespace kestrune
