// Linux and macOS: the helper has no extension, and its log sits in the
// configuration folder the helper itself uses.
#include "runner/helper_platform.hpp"

#include <QDir>

namespace kestrune {

QString bundledHelperFile() {
    return QStringLiteral("helper/Kestrune");
}

QString helperLogForUsers() {
#if defined(__APPLE__)
    const QString base = QDir::home().filePath(QStringLiteral("Library/Application Support"));
#else
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) {
        base = QDir::home().filePath(QStringLiteral(".config"));
    }
#endif
    return QDir(base).filePath(QStringLiteral("Kestrune/logs/helper.log"));
}

} // namespace kestrune
