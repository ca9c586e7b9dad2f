#include "host/libobs_host.hpp"

#include "host/libobs_json.hpp"

#include <obs-frontend-api.h>
#include <obs-module.h>

namespace kestrune {

QString LibObsHost::moduleDataFile(const QString& name) const {
    char* found = obs_find_module_file(obs_current_module(), name.toUtf8().constData());
    if (found == nullptr) {
        return {};
    }
    QString path = QString::fromUtf8(found);
    bfree(found);
    return path;
}

QString LibObsHost::moduleConfigFile(const QString& name) const {
    char* path = obs_module_get_config_path(obs_current_module(), name.toUtf8().constData());
    if (path == nullptr) {
        return {};
    }
    QString result = QString::fromUtf8(path);
    bfree(path);
    return result;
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
    struct Walk {
        obs_hotkey_id id;
        std::vector<KeyCombination> found;
    } walk{clipHotkeyId(), {}};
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
            return true;
        },
        &walk);
    return walk.found;
}

QString LibObsHost::keyName(std::int32_t key) const {
    const char* name = obs_key_to_name(static_cast<obs_key_t>(key));
    return name == nullptr ? QString() : QString::fromUtf8(name);
}

std::int32_t LibObsHost::keyFromName(const QString& name) const {
    return obs_key_from_name(name.toUtf8().constData());
}

} // namespace kestrune
