// What differs between platforms in finding and describing the helper.
#pragma once

#include <QString>
#include <QStringList>

namespace kestrune {

// The helper's file name inside the module's data folder: "helper/Kestrune"
// ("helper/Kestrune.exe" on Windows).
QString bundledHelperFile();

// The installed program, for a module installed without a helper in its
// data folder (a system package), in the order to try; none on Windows.
QStringList installedHelperFiles();

// Where the helper keeps its log, as the crash message names it to users.
QString helperLogForUsers();

} // namespace kestrune
