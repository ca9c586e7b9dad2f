/*
 * Converts between Qt's JSON objects and libobs's data objects by passing JSON text from one to
 * the other, while libobs does the file access.
 */
#include "host/libobs_json.hpp"

#include "host/obs_owned.hpp"

#include <QJsonDocument>
#include <obs.h>

namespace kestrune {

std::optional<QJsonObject> readJsonSafe(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    const ObsData data(obs_data_create_from_json_file_safe(path.toUtf8().constData(), "bak"));
    if (!data) {
        return std::nullopt;
    }
    // The text belongs to data, so QByteArray copies it while data is still held.
    const char* json = obs_data_get_json(data.get());
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(json == nullptr ? "{}" : json));
    if (!document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

bool writeJsonSafe(const QString& path, const QJsonObject& object) {
    if (path.isEmpty()) {
        return false;
    }
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Text that libobs cannot parse stops the write before the file is touched.
    const ObsData data(obs_data_create_from_json(json.constData()));
    if (!data) {
        return false;
    }
    return obs_data_save_json_safe(data.get(), path.toUtf8().constData(), "tmp", "bak");
}

} // namespace kestrune
