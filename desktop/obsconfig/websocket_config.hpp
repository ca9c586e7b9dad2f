#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::obsconfig {

inline constexpr int DEFAULT_PORT = 4455;

// obs-websocket's settings as one of OBS's files holds them.
struct WebsocketState {
    bool enabled = false;
    int port = DEFAULT_PORT;
    bool auth = true;
    std::string password; // empty when none is stored
    std::filesystem::path source;
};

struct EnableResult {
    int port = DEFAULT_PORT;
    std::string password;
    bool changed = false;
    std::vector<std::filesystem::path> files; // in the order they were written
};

// The OBS version that last ran on this folder, as OBS notes it in its own
// files ("LastVersion" under [General] of "user.ini" or "global.ini").
struct ObsVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    auto operator<=>(const ObsVersion&) const = default;
};
std::optional<ObsVersion> obs_version(const std::filesystem::path& obs_dir);

// obs-websocket 5.1 (OBS 29.1) moved its settings from "global.ini" to
// "config.json"; OBS before that never reads "config.json".
inline constexpr ObsVersion FIRST_JSON_CONFIG_VERSION{29, 1, 0};

// The server's settings from the file the OBS that last ran reads: for OBS
// before 29.1, "global.ini" only; otherwise (and when the version is not
// known) "plugin_config/obs-websocket/config.json", else "user.ini" (OBS
// 31+), else "global.ini". Nothing when none of them configures it. Throws
// when an INI "ServerPort" is not a whole number.
std::optional<WebsocketState> read_state(const std::filesystem::path& obs_dir);

// Every file's settings, whichever OBS reads them, the one read_state gives
// first: the candidates when OBS refuses the password read_state gave.
// Files that cannot be read are left out.
std::vector<WebsocketState> read_all_states(const std::filesystem::path& obs_dir);

// Switches the server on with authentication in every file OBS may read it
// from, unless it already is usable; "config.json" only for OBS versions
// that read it (or when the version is not known). Only while OBS is closed: OBS reads these
// files at start-up and writes "global.ini" back when it exits. Failures to
// write throw; files written before stay written.
EnableResult enable_websocket(const std::filesystem::path& obs_dir,
                              const std::optional<std::string>& password = std::nullopt,
                              const std::optional<int>& port = std::nullopt);

} // namespace kestrune::obsconfig
