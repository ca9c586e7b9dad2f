// Windows: the helper is an .exe, and users find its log through %APPDATA%.
#include "runner/helper_platform.hpp"

namespace kestrune {

QString bundledHelperFile() {
    return QStringLiteral("helper/Kestrune.exe");
}

QStringList installedHelperFiles() {
    // The per-user install folder is helperPath's own last resort here.
    return {};
}

QString helperLogForUsers() {
    // Shown literally: this is how Windows users type the folder into Explorer.
    return QStringLiteral("%APPDATA%\\Kestrune\\logs\\helper.log");
}

} // namespace kestrune
