// Starting the downloaded installer elevated and watching it to its end: the
// part of the in-dock update that depends on the operating system.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kestrune {

struct InstallerStart {
    enum class Outcome {
        started,     // `process` is the running installer
        declined,    // the user said no to the admin prompt
        failed,      // `error` is the system's error code
        unsupported, // this platform cannot start it from the dock
    };
    Outcome outcome = Outcome::unsupported;
    void* process = nullptr; // owned by the caller until `release`
    unsigned long error = 0;
};

class InstallerLauncher {
  public:
    InstallerLauncher() = default;
    virtual ~InstallerLauncher() = default;
    InstallerLauncher(const InstallerLauncher&) = delete;
    InstallerLauncher& operator=(const InstallerLauncher&) = delete;

    // Starts the installer at `path` behind the admin prompt, silently and
    // without a window; returns once the prompt is answered.
    virtual InstallerStart startElevated(const QString& path) = 0;
    // The exit code once `process` has ended (1 when it cannot be read);
    // none while it still runs. Never waits.
    virtual std::optional<int> exitCode(void* process) = 0;
    // Lets go of `process`; the installer itself is left alone.
    virtual void release(void* process) = 0;
    // Whether this system can run the installer at all; where it cannot, the
    // dock offers the download link instead of a download.
    virtual bool canInstall() const { return true; }
};

std::unique_ptr<InstallerLauncher> platformInstallerLauncher();

// Milliseconds on a clock that never goes back; the installer's time limit
// reads it, and tests put a hand-driven one in its place.
using MonotonicClock = std::function<std::int64_t()>;

inline std::int64_t steadyClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace kestrune
