#include "obsconfig/websocket_config.hpp"

#include "kestrune/ascii.hpp"
#include "kestrune/json_text.hpp"
#include "kestrune/platform/files.hpp"
#include "obsconfig/ini.hpp"
#include "obsconfig/password.hpp"
#include "obsconfig/text_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace kestrune::obsconfig {
namespace fs = std::filesystem;

namespace {

constexpr const char* section = "OBSWebSocket";

fs::path json_path(const fs::path& obs_dir) {
    return obs_dir / "plugin_config" / "obs-websocket" / "config.json";
}

// The INI files OBS versions read the server from, in the order they are tried.
std::vector<fs::path> ini_paths(const fs::path& obs_dir) {
    return {obs_dir / "user.ini", obs_dir / "global.ini"};
}

// A check that fails, for instance for lack of access, counts as absent.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The parsed "config.json" object, or nothing when it is missing or unusable.
std::optional<json> read_json_config(const fs::path& path) {
    if (!present(path)) {
        return std::nullopt;
    }
    try {
        json parsed = parse_or_discarded(read_text_file(path).text);
        if (parsed.is_object()) {
            return parsed;
        }
    } catch (const fs::filesystem_error&) {
        // Unreadable counts as absent.
    }
    return std::nullopt;
}

int json_port(const json& config) {
    const auto it = config.find("server_port");
    if (it == config.end() || !it->is_number()) {
        return DEFAULT_PORT;
    }
    const double port = std::trunc(it->get<double>());
    if (port <= 0 || port > 65535) {
        return DEFAULT_PORT;
    }
    return static_cast<int>(port);
}

WebsocketState state_from_json(const json& config, const fs::path& source) {
    WebsocketState state;
    // Comparing JSON values instead of converting them means that a stored "true" or 1 reads as
    // off and does not throw a type error.
    state.enabled = config.value("server_enabled", json(false)) == json(true);
    state.port = json_port(config);
    const auto auth = config.find("auth_required");
    // Without the key authentication counts as required; a value that is not a boolean counts as
    // off.
    state.auth = auth == config.end() || (auth->is_boolean() && auth->get<bool>());
    const auto password = config.find("server_password");
    if (password != config.end() && password->is_string()) {
        state.password = password->get<std::string>();
    }
    state.source = source;
    return state;
}

// `missing` answers only for an absent key. A key that is present is true for "1" or "true" in any
// letter case, and false for everything else, an empty value included.
bool ini_true(const IniSection& values, const std::string& key, bool missing) {
    const auto it = values.find(key);
    if (it == values.end()) {
        return missing;
    }
    const std::string value = ascii_lower(it->second);
    return value == "true" || value == "1";
}

int ini_port(const IniSection& values, const fs::path& source) {
    const auto it = values.find("ServerPort");
    if (it == values.end() || it->second.empty()) {
        return DEFAULT_PORT;
    }
    const std::string& text = it->second;
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that is no digit, so the end must be checked too:
    // "4455x" parses as 4455 but leaves "x" over and is refused. It also skips no leading spaces.
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::runtime_error("ServerPort in " + source.string() +
                                 " is not a whole number: " + text);
    }
    return port;
}

WebsocketState state_from_ini(const IniSection& values, const fs::path& source) {
    WebsocketState state;
    state.enabled = ini_true(values, "ServerEnabled", false);
    state.port = ini_port(values, source);
    state.auth = ini_true(values, "AuthRequired", true);
    if (const auto it = values.find("ServerPassword"); it != values.end()) {
        state.password = it->second;
    }
    state.source = source;
    return state;
}

fs::path write_json_config(const fs::path& obs_dir, int port, const std::string& password) {
    const fs::path path = json_path(obs_dir);
    // Starting from the stored object keeps keys that are not set below; a missing or unusable
    // file starts from an empty one.
    json config = read_json_config(path).value_or(json::object());
    // Keeps the user's own choice about alerts and adds false only when there is none.
    const json alerts = config.contains("alerts_enabled") ? config["alerts_enabled"] : json(false);
    config["server_enabled"] = true;
    config["server_port"] = port;
    config["auth_required"] = true;
    config["server_password"] = password;
    config["first_load"] = false;
    config["alerts_enabled"] = alerts;
    // The plugin's folder may not exist yet, and the file cannot be created without it.
    fs::create_directories(path.parent_path());
    platform::write_file_atomic(path, dump_indented(config, 4), /*owner_only=*/false);
    return path;
}

void write_ini_config(const fs::path& path, int port, const std::string& password) {
    const TextFile file = read_text_file(path);
    const std::string edited = ini_set_section(file.text, section,
                                               {
                                                   {"FirstLoad", "false"},
                                                   {"ServerEnabled", "true"},
                                                   {"ServerPort", std::to_string(port)},
                                                   {"AuthRequired", "true"},
                                                   {"ServerPassword", password},
                                               });
    // Passing file.bom back keeps the byte order mark that read_text_file took off.
    write_text_file(path, edited, file.bom);
}

// LIBOBS_API_VER as OBS writes it: major << 24 | minor << 16 | patch.
std::optional<ObsVersion> packed_version(const std::string& text) {
    unsigned long long packed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), packed);
    if (error != std::errc() || end != text.data() + text.size() || packed == 0 ||
        packed > 0xffffffffULL) {
        return std::nullopt;
    }
    return ObsVersion{static_cast<int>(packed >> 24), static_cast<int>((packed >> 16) & 0xff),
                      static_cast<int>(packed & 0xffff)};
}

bool reads_json_config(const std::optional<ObsVersion>& version) {
    return !version || *version >= FIRST_JSON_CONFIG_VERSION;
}

// The files the OBS that last ran may read the server from, in the order
// they are tried.
std::vector<fs::path> state_sources(const fs::path& obs_dir,
                                    const std::optional<ObsVersion>& version) {
    if (!reads_json_config(version)) {
        return {obs_dir / "global.ini"};
    }
    return {json_path(obs_dir), obs_dir / "user.ini", obs_dir / "global.ini"};
}

// One file's settings; nothing when it is missing, unusable or has no section.
std::optional<WebsocketState> state_of(const fs::path& path) {
    if (path.extension() == ".json") {
        if (const auto config = read_json_config(path)) {
            return state_from_json(*config, path);
        }
        return std::nullopt;
    }
    if (!present(path)) {
        return std::nullopt;
    }
    const IniSection values = ini_get_section(read_text_file(path).text, section);
    if (values.empty()) {
        return std::nullopt;
    }
    return state_from_ini(values, path);
}

} // namespace

std::optional<ObsVersion> obs_version(const fs::path& obs_dir) {
    std::optional<ObsVersion> newest;
    for (const fs::path& path : ini_paths(obs_dir)) {
        if (!present(path)) {
            continue;
        }
        try {
            const IniSection general = ini_get_section(read_text_file(path).text, "General");
            const auto it = general.find("LastVersion");
            if (it == general.end()) {
                continue;
            }
            if (const auto version = packed_version(it->second); version && newest < version) {
                newest = version;
            }
        } catch (const fs::filesystem_error&) {
            // An unreadable file tells nothing.
        }
    }
    return newest;
}

std::optional<WebsocketState> read_state(const fs::path& obs_dir) {
    for (const fs::path& path : state_sources(obs_dir, obs_version(obs_dir))) {
        if (auto state = state_of(path)) {
            return state;
        }
    }
    return std::nullopt;
}

std::vector<WebsocketState> read_all_states(const fs::path& obs_dir) {
    std::vector<fs::path> paths = state_sources(obs_dir, obs_version(obs_dir));
    for (const fs::path& path : state_sources(obs_dir, std::nullopt)) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(path);
        }
    }
    std::vector<WebsocketState> states;
    for (const fs::path& path : paths) {
        try {
            if (auto state = state_of(path)) {
                states.push_back(std::move(*state));
            }
        } catch (const std::exception&) {
            // A file with an unusable port offers no password either.
        }
    }
    return states;
}

EnableResult enable_websocket(const fs::path& obs_dir, const std::optional<std::string>& password,
                              const std::optional<int>& port) {
    const std::optional<WebsocketState> state = read_state(obs_dir);
    if (state && state->enabled && (!state->auth || !state->password.empty())) {
        return {state->port, state->auth ? state->password : std::string(), false, {}};
    }

    EnableResult result;
    if (password && !password->empty()) {
        result.password = *password;
    } else if (state && !state->password.empty()) {
        result.password = state->password;
    } else {
        result.password = gen_password();
    }
    if (port && *port != 0) {
        result.port = *port;
    } else if (state && state->port != 0) {
        result.port = state->port;
    } else {
        result.port = DEFAULT_PORT;
    }

    std::vector<fs::path> ini_files;
    for (const fs::path& path : ini_paths(obs_dir)) {
        if (present(path)) {
            ini_files.push_back(path);
        }
    }
    // OBS before 29.1 never reads config.json: one written for it would only
    // go stale (and be preferred by later reads) once OBS changes its password.
    const std::optional<ObsVersion> version = obs_version(obs_dir);
    if (!reads_json_config(version)) {
        if (ini_files.empty()) {
            ini_files.push_back(obs_dir / "global.ini");
        }
    } else if (present(json_path(obs_dir)) || present(obs_dir / "plugin_config") ||
               ini_files.empty()) {
        result.files.push_back(write_json_config(obs_dir, result.port, result.password));
    }
    for (const fs::path& path : ini_files) {
        write_ini_config(path, result.port, result.password);
        result.files.push_back(path);
    }
    result.changed = true;
    return result;
}

} // namespace kestrune::obsconfig
