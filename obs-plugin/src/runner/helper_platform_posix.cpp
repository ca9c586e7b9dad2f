// Linux and macOS: the helper has no extension, and its log sits in the
// configuration folder the helper itself uses.
#include "runner/helper_platform.hpp"

#include <QDir>
#include <QFileInfo>
#include <dlfcn.h>

namespace kestrune {

QString bundledHelperFile() {
    return QStringLiteral("helper/Kestrune");
}

namespace {

// The file this code was loaded from: the module inside OBS.
QString loadedObjectFile() {
    Dl_info info{};
    static const int anchor = 0;
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return QString::fromLocal8Bit(info.dli_fname);
}

} // namespace

QStringList installedHelperFiles() {
    QStringList files;
    // The same tree as the module first, so an unpacked or relocated package
    // runs its own helper; then the path the package installs it to.
    const QString module = loadedObjectFile();
    if (!module.isEmpty()) {
        files << QDir::cleanPath(QFileInfo(module).absoluteDir().filePath(
            QStringLiteral(KESTRUNE_HELPER_FROM_MODULE_DIR)));
    }
    files << QStringLiteral(KESTRUNE_INSTALLED_HELPER);
    return files;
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
