// A notification without a tray icon: the desktop's notification service
// (org.freedesktop.Notifications on the session bus), which Wayland sessions
// without a StatusNotifier host still have.
#pragma once

#include <QString>

namespace kestrune::app {

// False when there is no such service to take it.
bool show_desktop_notification(const QString& title, const QString& text);

} // namespace kestrune::app
