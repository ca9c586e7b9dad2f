// The rate a clip upload is capped at while the stream runs, for the dock and
// the tray alike: header-only, so the dock takes it without the client library.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

namespace kestrune::live {

// The slowest cap: under it a large clip would upload for longer than most
// streams last. The helper raises a lower one to it as well.
inline constexpr long long MIN_KBPS = 500;
// The most a streamer may choose.
inline constexpr long long MAX_KBPS = 100000;
// A video bitrate past this is no stream setting (a damaged profile).
inline constexpr long long MAX_STREAM_KBPS = 1000000;

// The streamer's own rate when set (above 0), else half the stream's video
// bitrate; never under MIN_KBPS. A bitrate that is unknown or not plausible
// leaves the floor, which is the gentlest.
constexpr long long gentle_kbps(std::optional<long long> stream_video_kbps, long long chosen_kbps) {
    if (chosen_kbps > 0) {
        return std::clamp(chosen_kbps, MIN_KBPS, MAX_KBPS);
    }
    if (!stream_video_kbps || *stream_video_kbps <= 0 || *stream_video_kbps > MAX_STREAM_KBPS) {
        return MIN_KBPS;
    }
    return std::max(*stream_video_kbps / 2, MIN_KBPS);
}

// "3 Mbit/s", "1.5 Mbit/s", "800 kbit/s": one decimal at most, none when it is zero.
inline std::string rate_text(long long kbps) {
    if (kbps < 1000) {
        return std::to_string(kbps) + " kbit/s";
    }
    const long long tenths = (kbps + 50) / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 == 0 ? std::string() : "." + std::to_string(tenths % 10)) + " Mbit/s";
}

} // namespace kestrune::live
