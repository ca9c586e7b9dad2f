/*
 * Works out where OBS Studio keeps its configuration: the call without arguments passes the
 * built-in platform, the real environment and the home folder to the overload that picks the path.
 */
#include "obsconfig/obs_paths.hpp"

#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/text_encoding.hpp"

namespace kestrune::obsconfig {
namespace fs = std::filesystem;

Platform current_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::other;
#endif
}

fs::path obs_config_dir() {
    return obs_config_dir(current_platform(), platform::env, platform::home_dir());
}

// With Platform::other, no XDG_CONFIG_HOME and home "/home/u" the result is
// "/home/u/.config/obs-studio"; whether the folder exists is not checked here.
fs::path obs_config_dir(Platform platform, const EnvLookup& env, const fs::path& home) {
    switch (platform) {
    case Platform::windows: {
        const auto appdata = env("APPDATA");
        return (appdata ? platform::utf8_path(*appdata) : home) / "obs-studio";
    }
    case Platform::macos:
        return home / "Library" / "Application Support" / "obs-studio";
    case Platform::other:
        break;
    }
    const auto xdg = env("XDG_CONFIG_HOME");
    return (xdg ? platform::utf8_path(*xdg) : home / ".config") / "obs-studio";
}

bool obs_installed(const fs::path& obs_dir) {
    std::error_code error;
    // The error_code overload makes a failed check answer false instead of throwing.
    return fs::is_directory(obs_dir, error);
}

} // namespace kestrune::obsconfig
