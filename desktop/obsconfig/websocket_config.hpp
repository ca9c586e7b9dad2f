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

// The server's settings from "plugin_config/obs-websocket/config.json"
// (obs-websocket 5.1+), else "user.ini" (OBS 31+), else "global.ini" (OBS 28
// to 29.0); nothing when none of them configures it. Throws when an INI
// "ServerPort" is not a whole number.
std::optional<WebsocketState> read_state(const std::filesystem::path& obs_dir);

// Switches the server on with authentication in every file OBS may read it
// from, unless it already is usable. Only while OBS is closed: OBS reads these
// files at start-up and writes "global.ini" back when it exits. Failures to
// write throw; files written before stay written.
EnableResult enable_websocket(const std::filesystem::path& obs_dir,
                              const std::optional<std::string>& password = std::nullopt,
                              const std::optional<int>& port = std::nullopt);

} // namespace kestrune::obsconfig
