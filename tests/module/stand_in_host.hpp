// The dock's view of OBS for unit tests: answers from plain fields.
#pragma once

#include "host/libobs_json.hpp"
#include "host/obs_host.hpp"

#include <QJsonArray>
#include <QMap>
#include <QStringList>
#include <QVariant>

namespace kestrune::testing {

class StandInHost final : public ObsHost {
  public:
    QString moduleDataFile(const QString& name) const override { return dataFiles.value(name); }
    QString moduleConfigFile(const QString& name) const override {
        return configFolder.isEmpty() ? QString() : configFolder + QLatin1Char('/') + name;
    }
    // Real files through libobs's own safe read and write.
    std::optional<QJsonObject> readJsonFile(const QString& path) const override {
        return readJsonSafe(path);
    }
    bool writeJsonFile(const QString& path, const QJsonObject& object) override {
        return writeJsonSafe(path, object);
    }
    bool replayBufferActive() const override { return replayActive; }
    std::vector<KeyCombination> clipHotkeyBindings() const override { return bindings; }
    QString keyName(std::int32_t key) const override { return keyNames.value(key); }
    std::int32_t keyFromName(const QString& name) const override { return keyNames.key(name, 0); }
    std::int32_t keyFromVirtualKey(std::uint32_t virtualKey) const override {
        return virtualKeys.value(virtualKey, 0);
    }
    bool clipHotkeyRegistered() const override { return hotkeyRegistered; }
    std::vector<OtherHotkeyBinding> otherHotkeyBindings() const override { return others; }
    // As obs_hotkey_load does: the objects' flags and key names become the
    // hotkey's bindings, replacing the old ones.
    void loadClipHotkey(const QJsonArray& loaded) override {
        if (!hotkeyRegistered) {
            return;
        }
        bindings.clear();
        for (const QJsonValue& value : loaded) {
            const QJsonObject object = value.toObject();
            const auto flag = [&object](const char* name, std::uint32_t bit) {
                return object.value(QLatin1String(name)).toBool() ? bit : 0U;
            };
            bindings.push_back({flag("shift", shiftModifier) | flag("control", controlModifier) |
                                    flag("alt", altModifier) | flag("command", commandModifier),
                                keyFromName(object.value(QStringLiteral("key")).toString())});
        }
    }
    // OBS 29 starts a Replay Buffer switched on in the profile only after the
    // settings are applied: `startsReplay` false plays that OBS.
    void startReplayBuffer() override {
        ++replayStarts;
        replayActive = replayActive || startsReplay;
    }
    void saveReplayBuffer() override { ++replaySaves; }
    QString lastReplay() const override { return lastReplayFile; }
    bool hasProfileConfig() const override { return profileAvailable; }
    bool profileBool(const char* section, const char* key) const override {
        return profile.value(profileKey(section, key)).toBool();
    }
    std::int64_t profileInt(const char* section, const char* key) const override {
        return profile.value(profileKey(section, key)).toLongLong();
    }
    void setProfileBool(const char* section, const char* key, bool value) override {
        profile.insert(profileKey(section, key), value);
    }
    void setProfileInt(const char* section, const char* key, std::int64_t value) override {
        profile.insert(profileKey(section, key), QVariant::fromValue<qlonglong>(value));
    }
    bool saveProfileConfig() override {
        ++profileSaves;
        return true;
    }
    bool streamingActive() const override { return streaming; }
    std::optional<std::int64_t> streamVideoKbps() const override { return streamKbps; }
    void logInfo(const QString& line) override { logLines.append(line); }

    static QString profileKey(const char* section, const char* key) {
        return QString::fromUtf8(section) + QLatin1Char('/') + QString::fromUtf8(key);
    }

    QMap<QString, QString> dataFiles;
    QString configFolder; // the module's configuration folder; empty: none
    bool replayActive = false;
    std::vector<KeyCombination> bindings;
    QMap<std::int32_t, QString> keyNames;
    // The in-memory hotkey table: "Clip that" has `bindings` above while
    // registered; `others` are every other hotkey's bindings.
    bool hotkeyRegistered = true;
    std::vector<OtherHotkeyBinding> others;
    QMap<std::uint32_t, std::int32_t> virtualKeys;
    bool startsReplay = true;
    int replayStarts = 0;
    int replaySaves = 0;
    QString lastReplayFile;
    bool profileAvailable = true;
    QMap<QString, QVariant> profile; // "Section/Key" to value
    int profileSaves = 0;
    QStringList logLines;
    bool streaming = false;
    std::optional<std::int64_t> streamKbps;
};

} // namespace kestrune::testing
