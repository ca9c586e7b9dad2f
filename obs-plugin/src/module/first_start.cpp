/*
 * Tells a first start by the lack of saved settings, and shows the dock's frame near OBS's window.
 * Showing it also writes a settings key, so the next start finds settings and is no longer a first
 * one.
 */
#include "module/first_start.hpp"

#include "dock/module_settings.hpp"
#include "host/obs_host.hpp"

#include <QDockWidget>
#include <QWidget>

namespace kestrune {
namespace {

const QString introducedKey = QStringLiteral("dock_introduced");

QDockWidget* frameOf(QWidget* dock) {
    for (QWidget* up = dock; up != nullptr; up = up->parentWidget()) {
        if (auto* frame = qobject_cast<QDockWidget*>(up)) {
            return frame;
        }
    }
    return nullptr;
}

} // namespace

bool isFirstStart(const ObsHost& host) {
    const std::optional<QJsonObject> settings = readSettings(host);
    return !settings || settings->isEmpty();
}

void showDockOnce(QWidget* dock, ObsHost& host) {
    // A dock without a QDockWidget above it is left alone, and nothing is recorded.
    QDockWidget* frame = frameOf(dock);
    if (frame == nullptr) {
        return;
    }
    if (frame->isHidden()) {
        if (frame->isFloating()) {
            // Over the right of OBS's window rather than wherever the window
            // system puts a new window.
            if (QWidget* main = frame->parentWidget(); main != nullptr && main->isVisible()) {
                const QRect area = main->geometry();
                // With a window spanning x 100 to 1299 and a frame 300 wide, the frame lands at x
                // 959.
                frame->move(area.right() - frame->width() - 40, area.top() + 80);
            }
        }
        frame->show();
        frame->raise();
    }
    updateSettings(host, [](QJsonObject& settings) { settings[introducedKey] = true; });
}

} // namespace kestrune
