/*
 * Implements the host interface on top of libobs and the OBS frontend API, converting between
 * their C types and Qt ones. Strings and objects that libobs hands over are copied or read and
 * then released here, so callers get plain values. Hotkey queries walk all bindings and sort them
 * by the clip hotkey's id. Profile access fetches the configuration anew on each call and falls
 * back to a neutral value when there is none; setters change it in memory, and saveProfileConfig
 * writes it to disk.
 */
#include "host/libobs_host.hpp"

#include "host/libobs_json.hpp"
#include "host/obs_owned.hpp"
#include "module/module_log.hpp"

#include <QJsonDocument>
#include <obs-frontend-api.h>
#include <obs-module.h>
#include <util/config-file.h>

namespace kestrune {
namespace {

// A string libobs allocated for the caller, as QString; empty for null.
QString takeString(char* text) {
    // A null result becomes an empty string. Otherwise the text is copied before bfree, the
    // counterpart of the libobs allocator; free or delete would not match it.
    if (text == nullptr) {
        return {};
    }
    QString result = QString::fromUtf8(text);
    bfree(text);
    return result;
}

} // namespace

QString LibObsHost::moduleDataFile(const QString& name) const {
    return takeString(obs_find_module_file(obs_current_module(), name.toUtf8().constData()));
}

QString LibObsHost::moduleConfigFile(const QString& name) const {
    return takeString(obs_module_get_config_path(obs_current_module(), name.toUtf8().constData()));
}

std::optional<QJsonObject> LibObsHost::readJsonFile(const QString& path) const {
    return readJsonSafe(path);
}

bool LibObsHost::writeJsonFile(const QString& path, const QJsonObject& object) {
    return writeJsonSafe(path, object);
}

bool LibObsHost::replayBufferActive() const {
    return obs_frontend_replay_buffer_active();
}

std::vector<KeyCombination> LibObsHost::clipHotkeyBindings() const {
    // The callback is a plain C function pointer, so its lambda can't capture anything. The id to
    // match and the results travel through this struct by pointer instead.
    struct Walk {
        obs_hotkey_id id;
        std::vector<KeyCombination> found;
    } walk{clipHotkeyId(), {}};
    // An unregistered hotkey has no bindings, so the walk is skipped.
    if (walk.id == OBS_INVALID_HOTKEY_ID) {
        return {};
    }
    obs_enum_hotkey_bindings(
        [](void* data, size_t, obs_hotkey_binding_t* binding) {
            auto* state = static_cast<Walk*>(data);
            if (obs_hotkey_binding_get_hotkey_id(binding) == state->id) {
                const obs_key_combination_t combination =
                    obs_hotkey_binding_get_key_combination(binding);
                state->found.push_back({combination.modifiers, combination.key});
            }
            // Returning true continues the walk; a hotkey may have several bindings, so it must
            // not stop at the first match.
            return true;
        },
        &walk);
    return walk.found;
}

QString LibObsHost::keyName(std::int32_t key) const {
    const char* name = obs_key_to_name(static_cast<obs_key_t>(key));
    // A key without a name gives an empty string, as QString::fromUtf8 is reached only with a real
    // name.
    return name == nullptr ? QString() : QString::fromUtf8(name);
}

std::int32_t LibObsHost::keyFromName(const QString& name) const {
    return obs_key_from_name(name.toUtf8().constData());
}

std::int32_t LibObsHost::keyFromVirtualKey(std::uint32_t virtualKey) const {
    return obs_key_from_virtual_key(static_cast<int>(virtualKey));
}

bool LibObsHost::clipHotkeyRegistered() const {
    return clipHotkeyId() != OBS_INVALID_HOTKEY_ID;
}

// The reverse of clipHotkeyBindings: everything except the clip hotkey's own bindings. It needs no
// early exit for an unregistered clip hotkey, since then there is nothing to leave out.
std::vector<OtherHotkeyBinding> LibObsHost::otherHotkeyBindings() const {
    struct Walk {
        obs_hotkey_id skip;
        std::vector<OtherHotkeyBinding> found;
    } walk{clipHotkeyId(), {}};
    obs_enum_hotkey_bindings(
        [](void* data, size_t, obs_hotkey_binding_t* binding) {
            auto* state = static_cast<Walk*>(data);
            if (obs_hotkey_binding_get_hotkey_id(binding) == state->skip) {
                return true;
            }
            const obs_key_combination_t combination =
                obs_hotkey_binding_get_key_combination(binding);
            OtherHotkeyBinding other{{combination.modifiers, combination.key}, std::nullopt};
            // The description stays nullopt when the binding has no hotkey object, and is an empty
            // string when the hotkey exists but has no description.
            if (obs_hotkey_t* hotkey = obs_hotkey_binding_get_hotkey(binding)) {
                const char* description = obs_hotkey_get_description(hotkey);
                other.description = QString::fromUtf8(description == nullptr ? "" : description);
            }
            state->found.push_back(std::move(other));
            return true;
        },
        &walk);
    return walk.found;
}

// Does nothing while the clip hotkey is unregistered, so it has to be registered before its saved
// bindings are loaded.
void LibObsHost::loadClipHotkey(const QJsonArray& bindings) {
    const obs_hotkey_id id = clipHotkeyId();
    if (id == OBS_INVALID_HOTKEY_ID) {
        return;
    }
    // libobs reads the array from its own JSON form, so it gets the objects
    // exactly as they would come from a file.
    const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("bindings"), bindings}})
                                .toJson(QJsonDocument::Compact);
    // The JSON's top level must be an object, which is why the array was wrapped under "bindings"
    // and is fetched back out by that name below.
    const ObsData data(obs_data_create_from_json(json.constData()));
    if (!data) {
        return;
    }
    const ObsDataArray array(obs_data_get_array(data.get(), "bindings"));
    if (array) {
        obs_hotkey_load(id, array.get());
    }
}

void LibObsHost::startReplayBuffer() {
    obs_frontend_replay_buffer_start();
}

void LibObsHost::saveReplayBuffer() {
    obs_frontend_replay_buffer_save();
}

QString LibObsHost::lastReplay() const {
    return takeString(obs_frontend_get_last_replay());
}

// OBS owns the profile's configuration; it stays valid while the profile is
// current, and everything here runs on OBS's UI thread.
bool LibObsHost::hasProfileConfig() const {
    return obs_frontend_get_profile_config() != nullptr;
}

// False stands both for a stored false and for no profile; hasProfileConfig tells the two apart.
bool LibObsHost::profileBool(const char* section, const char* key) const {
    config_t* config = obs_frontend_get_profile_config();
    return config != nullptr && config_get_bool(config, section, key);
}

// Likewise 0 may mean that there is no profile configuration.
std::int64_t LibObsHost::profileInt(const char* section, const char* key) const {
    config_t* config = obs_frontend_get_profile_config();
    return config == nullptr ? 0 : config_get_int(config, section, key);
}

// Without a profile the value is dropped silently, and with one it reaches the disk only through
// saveProfileConfig.
void LibObsHost::setProfileBool(const char* section, const char* key, bool value) {
    if (config_t* config = obs_frontend_get_profile_config()) {
        config_set_bool(config, section, key, value);
    }
}

void LibObsHost::setProfileInt(const char* section, const char* key, std::int64_t value) {
    if (config_t* config = obs_frontend_get_profile_config()) {
        config_set_int(config, section, key, value);
    }
}

bool LibObsHost::saveProfileConfig() {
    // The safe save writes a temporary file with the "tmp" extension first and then puts it in
    // place, so a failed write doesn't leave a half-written profile. No profile counts as failure.
    config_t* config = obs_frontend_get_profile_config();
    // No backup copy: OBS keeps none of its profile either.
    return config != nullptr && config_save_safe(config, "tmp", nullptr) == CONFIG_SUCCESS;
}

bool LibObsHost::streamingActive() const {
    return obs_frontend_streaming_active();
}

std::optional<std::int64_t> LibObsHost::streamVideoKbps() const {
    // The running stream's own encoder says what it sends, whichever output
    // mode set it up (and its defaults count, which a profile file leaves out).
    if (obs_output_t* output = obs_frontend_get_streaming_output()) {
        // Kept outside the inner blocks so that the output is released on every path before the
        // value is judged.
        std::optional<std::int64_t> kbps;
        // The encoder is only borrowed from the output and is not released, while the settings and
        // the output each carry a reference that must be given back.
        if (obs_encoder_t* encoder = obs_output_get_video_encoder(output)) {
            if (obs_data_t* settings = obs_encoder_get_settings(encoder)) {
                kbps = obs_data_get_int(settings, "bitrate");
                obs_data_release(settings);
            }
        }
        obs_output_release(output);
        // A bitrate of 6000 is returned as it is. A missing encoder, missing settings or a value
        // of 0 falls through to the profile.
        if (kbps && *kbps > 0) {
            return kbps;
        }
    }
    config_t* config = obs_frontend_get_profile_config();
    if (config == nullptr) {
        return std::nullopt;
    }
    // The fallback reads the simple output mode's video bitrate and passes it on unchecked, so a
    // result of 0 is possible here.
    return config_get_int(config, "SimpleOutput", "VBitrate");
}

void LibObsHost::logInfo(const QString& line) {
    // The line goes in as an argument to "%s", so a percent sign in it is printed and not read as
    // a format.
    moduleLog(LOG_INFO, "%s", line.toUtf8().constData());
}

} // namespace kestrune
