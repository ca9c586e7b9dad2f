#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::platform {

// The user's home folder (HOME, else USERPROFILE, else the password database).
std::filesystem::path home_dir();

// The value of an environment variable, or nothing when unset or empty.
std::optional<std::string> env(const char* name);

// The per-user base of configuration folders: APPDATA on Windows, Library/
// Application Support on macOS, XDG_CONFIG_HOME (else ~/.config) elsewhere.
std::filesystem::path config_base();

// The folder the running executable lives in.
std::filesystem::path executable_dir();

} // namespace kestrune::platform
