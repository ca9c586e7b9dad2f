// The few things the dock needs from OBS Studio, behind one interface: the
// module's libobs implementation lives in the module target only, so the dock
// library builds and is tested without libobs.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune {

// libobs's key combination (`obs_key_combination_t`) without libobs: the
// interaction-flag bits and the `obs_key_t` value.
struct KeyCombination {
    std::uint32_t modifiers = 0;
    std::int32_t key = 0;

    bool empty() const { return modifiers == 0 && key == 0; }
};

// libobs's interaction flags for the modifier keys.
inline constexpr std::uint32_t shiftModifier = 1U << 1;
inline constexpr std::uint32_t controlModifier = 1U << 2;
inline constexpr std::uint32_t altModifier = 1U << 3;
inline constexpr std::uint32_t commandModifier = 1U << 7;

// One binding of a hotkey other than "Clip that", for the conflict check.
struct OtherHotkeyBinding {
    KeyCombination combination;
    // The hotkey's description; none when libobs no longer has the hotkey.
    std::optional<QString> description;
};

class ObsHost {
  public:
    ObsHost() = default;
    virtual ~ObsHost() = default;
    ObsHost(const ObsHost&) = delete;
    ObsHost& operator=(const ObsHost&) = delete;

    // What libobs finds for `name` in the module's data folder; empty when
    // libobs finds nothing. The file is not checked further.
    virtual QString moduleDataFile(const QString& name) const = 0;
    // Where the module keeps `name` in its own configuration folder of OBS;
    // empty when libobs gives no path.
    virtual QString moduleConfigFile(const QString& name) const = 0;
    // libobs's safe JSON read (falling back to the ".bak" copy) and safe write
    // (through ".tmp", keeping ".bak"); see host/libobs_json.hpp.
    virtual std::optional<QJsonObject> readJsonFile(const QString& path) const = 0;
    virtual bool writeJsonFile(const QString& path, const QJsonObject& object) = 0;
    virtual bool replayBufferActive() const = 0;
    // The key combinations bound to the "Clip that" hotkey, in libobs's
    // enumeration order; none while that hotkey is not registered. Safe on any
    // thread: it reads libobs's binding table only.
    virtual std::vector<KeyCombination> clipHotkeyBindings() const = 0;
    // libobs's name of a key ("OBS_KEY_C"); empty when it has none.
    virtual QString keyName(std::int32_t key) const = 0;
    // libobs's key for a name ("OBS_KEY_C"); 0 (`OBS_KEY_NONE`) when unknown.
    virtual std::int32_t keyFromName(const QString& name) const = 0;
    // libobs's key for a platform key code (an X keysym, a Windows virtual
    // key); 0 when it knows none.
    virtual std::int32_t keyFromVirtualKey(std::uint32_t virtualKey) const = 0;

    // Whether the "Clip that" hotkey is registered (its id is valid).
    virtual bool clipHotkeyRegistered() const = 0;
    // Every binding of every other hotkey, in libobs's enumeration order.
    virtual std::vector<OtherHotkeyBinding> otherHotkeyBindings() const = 0;
    // Replaces all bindings of "Clip that" with `bindings`, objects in
    // libobs's hotkey data form ("shift", "control", "alt", "command", "key"),
    // as obs_hotkey_load does. Nothing while the hotkey is not registered.
    virtual void loadClipHotkey(const QJsonArray& bindings) = 0;

    // OBS's Replay Buffer: start it, save it, and the file OBS saved last
    // (empty when OBS gives none).
    virtual void startReplayBuffer() = 0;
    virtual void saveReplayBuffer() = 0;
    virtual QString lastReplay() const = 0;
    // The current profile's settings (its basic.ini): whether OBS gives them,
    // reading and setting one key, and saving them safely (through ".tmp").
    virtual bool hasProfileConfig() const = 0;
    virtual bool profileBool(const char* section, const char* key) const = 0;
    virtual std::int64_t profileInt(const char* section, const char* key) const = 0;
    virtual void setProfileBool(const char* section, const char* key, bool value) = 0;
    virtual void setProfileInt(const char* section, const char* key, std::int64_t value) = 0;
    virtual bool saveProfileConfig() = 0;
    // Whether OBS is streaming now.
    virtual bool streamingActive() const = 0;
    // The video bitrate the stream is set to, in kbit/s: the streaming
    // output's video encoder's, else the profile's simple output setting;
    // none when OBS gives neither. Not checked further.
    virtual std::optional<std::int64_t> streamVideoKbps() const = 0;
    // One informational line in OBS's log, with the module's prefix.
    virtual void logInfo(const QString& line) = 0;
};

} // namespace kestrune
