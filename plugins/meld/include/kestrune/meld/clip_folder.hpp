#pragma once

#include "kestrune/client.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

namespace kestrune::meld {

// The file endings Meld Studio's clips can have, matched case-insensitively.
inline constexpr std::array<std::string_view, 3> VIDEO_EXT{".mp4", ".mov", ".mkv"};

// True when `name` ends in one of VIDEO_EXT, in any case.
bool is_video_name(std::string_view name);

// The video files directly in a folder (not in subfolders), with their sizes.
using Snapshot = std::map<std::filesystem::path, std::uintmax_t>;

// Lists `folder` once. A folder that does not exist gives an empty snapshot;
// other listing errors reach the caller.
Snapshot snapshot(const std::filesystem::path& folder);

struct WaitOptions {
    double timeout = 60; // seconds before giving up
    double stable = 2.0; // seconds a size must stay the same
    double poll = 0.5;   // seconds between snapshots
    SleepFn sleep;       // default: the real sleep
    ClockFn clock;       // default: a monotonic clock in seconds
};

// Waits for a file that is not in `before` to appear and stop growing: the
// same size above 0 in snapshots at least `stable` seconds apart. Gives the
// first such file in snapshot order, or nothing when `timeout` passes.
std::optional<std::filesystem::path> wait_new_clip(const std::filesystem::path& folder,
                                                   const Snapshot& before,
                                                   WaitOptions options = {});

} // namespace kestrune::meld
