#include "app/qt/desktop_notification.hpp"

namespace kestrune::app {

// Windows and macOS always have a tray (a menu bar): nothing else to show in.
bool show_desktop_notification(const QString&, const QString&) {
    return false;
}

} // namespace kestrune::app
