/*
 * Looks up one string in a small JSON file, giving the same empty result whether the file is
 * missing, too large or malformed.
 */
#include "update/installed_version.hpp"

#include "host/obs_host.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrune {
namespace {

// The installer writes a line or two; anything larger is not its manifest.
constexpr qint64 manifestLimit = 64 * 1024;

} // namespace

QString installedVersion(const ObsHost& host) {
    QString path = qEnvironmentVariable("KESTRUNE_MANIFEST");
    if (path.isEmpty()) {
        path = host.moduleDataFile(QStringLiteral("manifest.json"));
    }
    if (path.isEmpty()) {
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // One byte past the limit tells too large from just fitting: 65536 bytes pass, 65537 are
    // refused.
    const QByteArray bytes = file.read(manifestLimit + 1);
    if (bytes.size() > manifestLimit) {
        return {};
    }
    // Malformed JSON gives a null document, whose empty object has no such key, so no separate
    // parse check is needed.
    const QJsonValue version =
        QJsonDocument::fromJson(bytes).object().value(QStringLiteral("version"));
    return version.isString() ? version.toString() : QString();
}

} // namespace kestrune
