// Whether the tray can open its windows at all. Qt aborts the whole process
// when its platform plugin finds no display, so the program asks first.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrune::app {

inline constexpr const char* NO_DISPLAY_MESSAGE =
    "Kestrune Desktop needs a graphical session (no display found); the helper commands work "
    "without one.";

struct DisplayProbe {
    // An environment variable's value, nothing when unset or empty.
    std::function<std::optional<std::string>(const char* name)> env;
    // An X server answers on this display name (":0", "host:1.0").
    std::function<bool(const std::string& display)> x_server_answers;
    // A Wayland compositor's socket is there.
    std::function<bool(const std::filesystem::path& socket)> socket_exists;
};

// The real environment, X server and file system.
DisplayProbe system_display_probe();

// True when the platform Qt will pick can show windows: Windows and macOS
// always; elsewhere an X server that answers on DISPLAY, a Wayland socket, or
// a Qt platform chosen in QT_QPA_PLATFORM that needs neither (offscreen, vnc).
bool display_available(const DisplayProbe& probe);

} // namespace kestrune::app
