/*
 * Picks the helper executable from several places in a fixed order, the first match winning;
 * runHelper then checks that the chosen file exists.
 */
#include "host/obs_host.hpp"
#include "runner/helper_platform.hpp"
#include "runner/helper_runner.hpp"

#include <QDir>
#include <QFileInfo>

namespace kestrune {

QString helperPath(const ObsHost& host) {
    const QString overridden = qEnvironmentVariable("KESTRUNE_HELPER");
    // Returned without an existence check: a mistyped override ends in runHelper's missing-helper
    // message rather than silently running the bundled copy.
    if (!overridden.isEmpty()) {
        return overridden;
    }
    const QString bundled = host.moduleDataFile(bundledHelperFile());
    if (!bundled.isEmpty() && QFileInfo::exists(bundled)) {
        return bundled;
    }
    for (const QString& program : installedHelperFiles()) {
        if (QFileInfo::exists(program)) {
            return program;
        }
    }
    // Reached on any platform once no candidate above exists, so the result is never empty, though
    // it may name no file.
    const QString installed = QStringLiteral("Programs/Kestrune/Kestrune.exe");
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    // QDir would read an empty folder as ".": keep the relative path alone.
    return localAppData.isEmpty() ? installed : QDir(localAppData).filePath(installed);
}

} // namespace kestrune
