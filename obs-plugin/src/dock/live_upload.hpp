// How clip uploads behave while OBS streams: the streamer's choice, the rate
// an upload is capped at, and the words the dock uses for them. Kept free of
// widgets so the rules are tested on their own.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace kestrune {

enum class WhileLive {
    gentle,      // capped while streaming (the default)
    afterStream, // kept locally, uploaded once the stream stops
    fullSpeed,   // as if not streaming
};

// The keys saved in settings.json under "while_live".
QString whileLiveKey(WhileLive choice);
// An unknown or missing key is the default, gentle.
WhileLive whileLiveFromKey(const QString& key);

// The range of the streamer's own rate (the same as the tray's).
inline constexpr std::int64_t minGentleKbps = 500;
inline constexpr std::int64_t maxGentleKbps = 100000;

// The cap of a gentle upload (see live::gentle_kbps).
std::int64_t gentleUploadKbps(std::optional<std::int64_t> streamVideoKbps, std::int64_t chosenKbps);

// "3 Mbit/s", "1.5 Mbit/s", "800 kbit/s".
QString rateText(std::int64_t kbps);

// The helper's arguments for a clip or a retry pass made while streaming.
// None: the run goes as it would offline.
QStringList liveProcessArguments(WhileLive choice, std::int64_t kbps);
// Retry passes while streaming: nothing kept is sent, and under
// "after the stream" no pass runs at all (nullopt).
std::optional<QStringList> liveRetryArguments(WhileLive choice, std::int64_t kbps);

} // namespace kestrune
