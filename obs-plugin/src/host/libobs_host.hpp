// The dock's view of OBS, answered by libobs and the frontend API.
#pragma once

#include "host/obs_host.hpp"

#include <atomic>
#include <obs.h>

namespace kestrune {

// Answers the dock's questions about OBS and holds one piece of state of its own, the id of the
// "Clip that" hotkey. Module load first uses the host to look for settings, then registers the
// hotkey and stores its id here. The scene-collection callback reads the id to save and load
// bindings, and unload clears it. Until an id is stored, the hotkey counts as unregistered.
class LibObsHost final : public ObsHost {
  public:
    QString moduleDataFile(const QString& name) const override;
    QString moduleConfigFile(const QString& name) const override;
    std::optional<QJsonObject> readJsonFile(const QString& path) const override;
    bool writeJsonFile(const QString& path, const QJsonObject& object) override;
    bool replayBufferActive() const override;
    std::vector<KeyCombination> clipHotkeyBindings() const override;
    QString keyName(std::int32_t key) const override;
    std::int32_t keyFromName(const QString& name) const override;
    std::int32_t keyFromVirtualKey(std::uint32_t virtualKey) const override;
    bool clipHotkeyRegistered() const override;
    std::vector<OtherHotkeyBinding> otherHotkeyBindings() const override;
    void loadClipHotkey(const QJsonArray& bindings) override;
    void startReplayBuffer() override;
    void saveReplayBuffer() override;
    QString lastReplay() const override;
    bool hasProfileConfig() const override;
    bool profileBool(const char* section, const char* key) const override;
    std::int64_t profileInt(const char* section, const char* key) const override;
    void setProfileBool(const char* section, const char* key, bool value) override;
    void setProfileInt(const char* section, const char* key, std::int64_t value) override;
    bool saveProfileConfig() override;
    bool streamingActive() const override;
    std::optional<std::int64_t> streamVideoKbps() const override;
    void logInfo(const QString& line) override;

    // The id libobs gave the "Clip that" hotkey; OBS_INVALID_HOTKEY_ID while
    // there is none. Read from obs-websocket's thread as well.
    obs_hotkey_id clipHotkeyId() const { return clipHotkey.load(); }
    // Takes the id from obs_hotkey_register_frontend at load; unload stores OBS_INVALID_HOTKEY_ID
    // again after unregistering, so later readers do not pick up a dead id.
    void setClipHotkeyId(obs_hotkey_id id) { clipHotkey.store(id); }

  private:
    // Starts invalid because the host exists before the hotkey is registered.
    std::atomic<obs_hotkey_id> clipHotkey{OBS_INVALID_HOTKEY_ID};
};

} // namespace kestrune
