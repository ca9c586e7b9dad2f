#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrune::obsconfig {

enum class Platform { windows, macos, other };

// An environment lookup: the variable's value, or nothing when unset or empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The platform this program was built for.
Platform current_platform();

// OBS Studio's configuration folder: "%APPDATA%\obs-studio" on Windows,
// "~/Library/Application Support/obs-studio" on macOS, and
// "$XDG_CONFIG_HOME/obs-studio" (else "~/.config/obs-studio") elsewhere.
std::filesystem::path obs_config_dir();
std::filesystem::path obs_config_dir(Platform platform, const EnvLookup& env,
                                     const std::filesystem::path& home);

// OBS counts as installed when its configuration folder exists.
bool obs_installed(const std::filesystem::path& obs_dir);

} // namespace kestrune::obsconfig
