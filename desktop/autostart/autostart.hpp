#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::autostart {

// The name of the entry on every platform (the Windows Run value's name).
inline constexpr std::string_view NAME = "Kestrune";
// The flag autostart starts the tray with: no welcome notification.
inline constexpr std::string_view BACKGROUND_FLAG = "--background";

// The command an entry runs: the executable's full path in double quotes, a
// space and "--background".
std::string command(const std::filesystem::path& exe);

// The XDG autostart file ("[Desktop Entry]", "Type=Application",
// "Name=Kestrune", "Exec=…", each ending in a line feed). The Exec value is
// quoted and escaped as the desktop-entry format requires, so a path with
// spaces, quotes, "$", "\" or "%" still names the right program.
std::string desktop_entry(const std::filesystem::path& exe);

// The macOS LaunchAgent property list: Label, ProgramArguments (the
// executable and "--background"), RunAtLoad; the path XML-escaped.
std::string launch_agent(const std::filesystem::path& exe);

// Where the XDG entry lives: "autostart/kestrune.desktop" under
// XDG_CONFIG_HOME (else ~/.config).
std::filesystem::path desktop_entry_path();

// Switches the entry for this platform on (written for `exe`, replacing an
// older one in one step) or off (removed; a missing entry is no error).
// Failures reach the caller.
void set_enabled(bool on, const std::filesystem::path& exe);

} // namespace kestrune::autostart
