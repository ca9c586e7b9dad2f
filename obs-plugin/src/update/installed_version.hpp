// The version the installer says it installed, from its manifest file.
#pragma once

#include <QString>

namespace kestrune {

class ObsHost;

// The "version" of KESTRUNE_MANIFEST's file when that is set, else of the
// module's data file "manifest.json"; empty when there is none to read.
QString installedVersion(const ObsHost& host);

} // namespace kestrune
