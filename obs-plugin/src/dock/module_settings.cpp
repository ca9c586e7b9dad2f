/*
 * Loads and changes one JSON settings file through the host, giving up quietly when OBS names no
 * path for it.
 */
#include "dock/module_settings.hpp"

#include "host/obs_host.hpp"

#include <QDir>
#include <QFileInfo>

namespace kestrune {

QString settingsPath(const ObsHost& host) {
    return host.moduleConfigFile(QStringLiteral("settings.json"));
}

std::optional<QJsonObject> readSettings(const ObsHost& host) {
    const QString path = settingsPath(host);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return host.readJsonFile(path);
}

void updateSettings(ObsHost& host, const std::function<void(QJsonObject&)>& change) {
    const QString path = settingsPath(host);
    if (path.isEmpty()) {
        return;
    }
    // OBS returns the path without creating its folder, so the folder may be missing before the
    // first write.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QJsonObject settings = host.readJsonFile(path).value_or(QJsonObject());
    change(settings);
    host.writeJsonFile(path, settings);
}

} // namespace kestrune
