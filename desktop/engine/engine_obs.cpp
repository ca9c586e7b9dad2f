// The engine's OBS Studio side: websocket set-up in OBS's files, the
// connection with its one password retry, the Replay Buffer and saving a replay.
#include "engine/engine.hpp"
#include "engine/notices.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/meld/clip_folder.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "obsconfig/obs_paths.hpp"
#include "obsconfig/websocket_config.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kestrune::engine {

namespace fs = std::filesystem;
using obsws::AuthError;
using obsws::OBSClient;
using obsws::OBSError;

namespace {

// obs-websocket's status for an output that is already running.
constexpr int output_running = 500;
// obs-websocket's status for an output OBS does not have (OBS 29 without a
// Replay Buffer in the profile it started with).
constexpr int output_unavailable = 604;

constexpr std::array<const char*, 2> profile_sections{"SimpleOutput", "AdvOut"};

bool flag_of(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// "outputActive" of GetReplayBufferStatus; an OBS without the output counts as stopped.
bool replay_buffer_active(OBSClient& client) {
    try {
        return flag_of(client.call("GetReplayBufferStatus"), "outputActive");
    } catch (const OBSError& error) {
        if (error.code() == output_unavailable) {
            return false;
        }
        throw;
    }
}

// OBS's replay folder: its recording folder, else the folder of the last replay.
std::optional<fs::path> replay_folder(OBSClient& client, const std::optional<fs::path>& last) {
    try {
        const json reply = client.call("GetRecordDirectory");
        const auto it = reply.find("recordDirectory");
        if (it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return platform::utf8_path(it->get<std::string>());
        }
    } catch (const OBSError&) {
        // An OBS without the request: the last replay's folder serves.
    }
    if (last && last->has_parent_path()) {
        return last->parent_path();
    }
    return std::nullopt;
}

// The video files in the folder; a folder that cannot be listed has none.
meld::Snapshot list_replays(const fs::path& folder) {
    try {
        return meld::snapshot(folder);
    } catch (const std::exception&) {
        return {};
    }
}

// The most recently written video file that was not in the folder before.
std::optional<fs::path> newest_new_replay(const fs::path& folder, const meld::Snapshot& before) {
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (const auto& [path, size] : list_replays(folder)) {
        if (before.contains(path)) {
            continue;
        }
        std::error_code error;
        const fs::file_time_type written = fs::last_write_time(path, error);
        if (!error && (!newest || written > newest_time)) {
            newest = path;
            newest_time = written;
        }
    }
    return newest;
}

json profile_parameter(const char* section, const char* name, const std::string& value) {
    return json{{"parameterCategory", section}, {"parameterName", name}, {"parameterValue", value}};
}

} // namespace

WebsocketSetup Engine::ensure_websocket_config() {
    const auto state = obsconfig::read_state(obs_dir_);
    if (state && state->enabled) {
        if (state->password != settings_->text("obs_password") ||
            state->port != settings_->number("obs_port")) {
            settings_->set(json{{"obs_password", state->auth ? state->password : std::string()},
                                {"obs_port", state->port}});
        }
        return WebsocketSetup::ok;
    }
    if (!obsconfig::obs_installed(obs_dir_)) {
        return WebsocketSetup::no_obs;
    }
    // OBS reads these files at start-up and writes global.ini back on exit.
    if (options_.obs_running()) {
        return WebsocketSetup::close_obs;
    }
    const std::string password = settings_->text("obs_password");
    const int port = setting_int("obs_port");
    const obsconfig::EnableResult enabled = obsconfig::enable_websocket(
        obs_dir_, password.empty() ? std::nullopt : std::optional<std::string>(password),
        port == 0 ? std::nullopt : std::optional<int>(port));
    settings_->set(json{{"obs_password", enabled.password}, {"obs_port", enabled.port}});
    restart_needed_.store(enabled.changed);
    return enabled.changed ? WebsocketSetup::restart_obs : WebsocketSetup::ok;
}

std::shared_ptr<OBSClient> Engine::adopt_obs(std::shared_ptr<OBSClient> client) {
    // The status loop and a clip thread may both have connected: keep the first.
    std::shared_ptr<OBSClient> expected;
    if (!obs_.compare_exchange_strong(expected, client)) {
        client->close();
        return expected;
    }
    return client;
}

std::shared_ptr<OBSClient> Engine::connect_obs() {
    if (auto existing = obs_.load()) {
        if (existing->connected()) {
            return existing;
        }
        // It dropped its connection (a request past its deadline): a new one.
        drop_obs(existing);
    }
    const int port = setting_int("obs_port");
    if (!options_.port_open(port)) {
        return nullptr;
    }
    const std::string password = settings_->text("obs_password");
    std::shared_ptr<OBSClient> client;
    try {
        client = options_.obs(port, password);
    } catch (const AuthError&) {
        // The user may have changed the password in OBS since it was stored,
        // and OBS versions keep it in different files: each password one of
        // them holds is tried once, the likeliest first.
        std::vector<std::string> tried{password};
        for (const obsconfig::WebsocketState& state : obsconfig::read_all_states(obs_dir_)) {
            if (state.password.empty() ||
                std::find(tried.begin(), tried.end(), state.password) != tried.end()) {
                continue;
            }
            tried.push_back(state.password);
            try {
                client = options_.obs(port, state.password);
            } catch (const AuthError&) {
                continue;
            }
            settings_->set("obs_password", state.password);
            break;
        }
        if (!client) {
            throw;
        }
    }
    client = adopt_obs(std::move(client));
    restart_needed_.store(false);
    (void)prepare_replay_buffer(*client);
    return client;
}

ReplayBuffer Engine::prepare_replay_buffer() {
    const auto client = obs_.load();
    if (!client) {
        throw std::runtime_error("not connected to OBS");
    }
    return prepare_replay_buffer(*client);
}

ReplayBuffer Engine::prepare_replay_buffer(OBSClient& client) {
    if (replay_buffer_active(client)) {
        return ReplayBuffer::running;
    }
    for (const char* section : profile_sections) {
        client.call("SetProfileParameter", profile_parameter(section, "RecRB", "true"));
        client.call("SetProfileParameter",
                    profile_parameter(section, "RecRBTime", std::to_string(REPLAY_SECONDS)));
    }
    try {
        client.call("StartReplayBuffer");
    } catch (const OBSError& error) {
        if (error.code() == output_running) {
            return ReplayBuffer::running;
        }
        if (error.code() == output_unavailable) {
            // The profile now has the Replay Buffer; this OBS makes the
            // output only when it starts, so only a restart helps.
            restart_needed_.store(true);
            return ReplayBuffer::restart_obs;
        }
        throw;
    }
    return ReplayBuffer::started;
}

std::optional<fs::path> Engine::obs_last_path() {
    const auto client = obs_.load();
    if (!client) {
        return std::nullopt;
    }
    return last_replay(*client);
}

std::optional<fs::path> Engine::last_replay(OBSClient& client) {
    try {
        const json reply = client.call("GetLastReplayBufferReplay");
        const auto it = reply.find("savedReplayPath");
        if (it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return platform::utf8_path(it->get<std::string>());
        }
        return std::nullopt;
    } catch (const OBSError&) {
        return std::nullopt;
    }
}

fs::path Engine::obs_clip() {
    const auto client = connect_obs();
    if (!client) {
        throw std::runtime_error(std::string(notices::obs_went_away));
    }
    if (!replay_buffer_active(*client)) {
        if (prepare_replay_buffer(*client) == ReplayBuffer::restart_obs) {
            throw std::runtime_error(std::string(notices::replay_buffer_needs_restart));
        }
        throw std::runtime_error(std::string(notices::replay_buffer_was_off));
    }
    const auto before = last_replay(*client);
    // Where OBS writes replays, looked at should OBS quit during the save: it
    // still finishes the file, but can no longer name it.
    const std::optional<fs::path> folder = replay_folder(*client, before);
    const meld::Snapshot folder_before = folder ? list_replays(*folder) : meld::Snapshot();
    bool obs_gone = false;
    try {
        client->call("SaveReplayBuffer");
    } catch (const TransportError&) {
        obs_gone = true; // the request may have reached OBS before it went
    }

    // Taken only once OBS names a new file (or, with OBS gone, a new file
    // appears in its replay folder) whose size, above 0, held still over two
    // polls: OBS reports the name before it has finished writing.
    const double start = options_.clock();
    std::optional<std::pair<fs::path, std::uintmax_t>> previous;
    while (options_.clock() - start < OBS_SAVE_TIMEOUT_S) {
        options_.sleep(OBS_POLL_S);
        std::optional<fs::path> path;
        if (!obs_gone) {
            try {
                path = last_replay(*client);
            } catch (const TransportError&) {
                obs_gone = true;
            }
        }
        if (obs_gone) {
            path = folder ? newest_new_replay(*folder, folder_before) : std::nullopt;
        }
        std::error_code error;
        if (!path || path == before || !fs::exists(*path, error)) {
            continue;
        }
        const std::uintmax_t size = fs::file_size(*path, error);
        if (error) {
            continue;
        }
        if (size > 0 && previous && previous->first == *path && previous->second == size) {
            if (obs_gone) {
                drop_obs(client);
            }
            return *path;
        }
        previous.emplace(*path, size);
    }
    if (obs_gone) {
        throw std::runtime_error(std::string(notices::obs_closed_while_saving));
    }
    throw std::runtime_error(std::string(notices::no_saved_replay));
}

} // namespace kestrune::engine
