// The longest one verified update download may take: its whole-transfer
// deadline (a floor plus the size at the slowest rate still worth waiting
// for) at the largest installer it accepts. Header-only, so the OBS module,
// which runs the download as a helper, gives that run as long and no longer.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrune::updater {

// No installer comes near this; an endless body must not fill the disk.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = std::uint64_t{1} << 30;
// The download's deadline floor and slowest rate (bytes per second); the
// download checks that they are the service client's transfer limits.
inline constexpr std::chrono::seconds DOWNLOAD_FLOOR{300};
inline constexpr std::uint64_t DOWNLOAD_MIN_RATE = 32 * 1024;
// Connecting may take as long as this before the transfer's clock runs.
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{600};

inline constexpr std::chrono::seconds DOWNLOAD_LONGEST =
    DOWNLOAD_TIMEOUT + DOWNLOAD_FLOOR +
    std::chrono::seconds(MAX_INSTALLER_BYTES / DOWNLOAD_MIN_RATE);

} // namespace kestrune::updater
