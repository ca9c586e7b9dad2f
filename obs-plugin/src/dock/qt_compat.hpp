// The few places where the module's Qt 5 build (for Debian's OBS Studio 29)
// and its Qt 6 build need different calls. The rest of the dock is written
// against Qt 6.
#pragma once

#include <QFontDatabase>
#include <QStringList>
#include <QtGlobal>

namespace kestrune::qtcompat {

// The font families installed on the system, for any writing system.
inline QStringList fontFamilies() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QFontDatabase::families();
#else
    return QFontDatabase().families();
#endif
}

} // namespace kestrune::qtcompat
