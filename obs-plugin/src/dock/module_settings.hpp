// The module's settings.json in OBS's per-module configuration folder. The
// clip choices and the saved hotkey share the file, so every writer reads it,
// changes its own keys and writes the whole object back.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

namespace kestrune {

class ObsHost;

// Taken anew for every read and write; empty when OBS gives no folder.
QString settingsPath(const ObsHost& host);

// The file's object (or its ".bak" copy); nothing when neither is usable.
std::optional<QJsonObject> readSettings(const ObsHost& host);

// Read-modify-write: `change` gets the stored object (empty when there is
// none) and the result is written back whole. Failures are silent.
void updateSettings(ObsHost& host, const std::function<void(QJsonObject&)>& change);

} // namespace kestrune
