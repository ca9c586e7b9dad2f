// The dock's view of OBS for unit tests: answers from plain fields.
#pragma once

#include "host/libobs_json.hpp"
#include "host/obs_host.hpp"

#include <QMap>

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

    QMap<QString, QString> dataFiles;
    QString configFolder; // the module's configuration folder; empty: none
    bool replayActive = false;
    std::vector<KeyCombination> bindings;
    QMap<std::int32_t, QString> keyNames;
};

} // namespace kestrune::testing
