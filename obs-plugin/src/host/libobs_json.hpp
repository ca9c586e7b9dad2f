// libobs's safe JSON file handling for the module's own files, with Qt types
// at the edge. Kept apart from the OBS host so the dock tests use the same
// libobs code on real files.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

namespace kestrune {

// Reads `path` with libobs's safe read, which falls back to `path` + ".bak"
// when the file itself cannot be read; nothing when neither gives an object.
std::optional<QJsonObject> readJsonSafe(const QString& path);

// Writes `object` with libobs's safe write: through `path` + ".tmp", keeping
// the previous file as `path` + ".bak". False when libobs reports a failure.
bool writeJsonSafe(const QString& path, const QJsonObject& object);

} // namespace kestrune
