// What differs between platforms in finding and describing the helper.
#pragma once

#include <QString>

namespace kestrune {

// The helper's file name inside the module's data folder: "helper/Kestrune"
// ("helper/Kestrune.exe" on Windows).
QString bundledHelperFile();

// Where the helper keeps its log, as the crash message names it to users.
QString helperLogForUsers();

} // namespace kestrune
