#include "app/qt/desktop_notification.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace kestrune::app {

bool show_desktop_notification(const QString& title, const QString& text) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app name, replaces id, icon, summary, body, actions, hints, timeout (server's default)
    call << QStringLiteral("Kestrune") << 0U << QString() << title << text << QStringList()
         << QVariantMap() << -1;
    // Not waited for: a missing service must not hold up the tray's thread.
    return bus.send(call);
}

} // namespace kestrune::app
