// The tray module's entry: the Qt application, the icon, and the hand-over
// to the application logic once the tray is up.
#include "app/qt/qt_tray.hpp"
#include "app/tray_icon_image.hpp"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>

namespace {

QIcon tray_icon() {
    const kestrune::app::IconImage image = kestrune::app::draw_tray_icon();
    const QImage picture(image.rgba.data(), kestrune::app::IconImage::size,
                         kestrune::app::IconImage::size, QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(picture.copy()));
}

} // namespace

extern "C" Q_DECL_EXPORT int kestrune_run_tray(kestrune::app::TrayHost* host, int background,
                                               int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    // Dialogs come and go; only Quit ends the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<kestrune::app::QtTray> tray;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = std::make_unique<kestrune::app::QtTray>(*host, tray_icon());
        tray->show();
        host->attach(tray.get());
    } else {
        host->toast("No system tray on this desktop: Kestrune keeps running without an icon; "
                    "the hotkey still makes clips. End it with Ctrl+C.");
    }
    QTimer::singleShot(0, [host, background] { host->up(background != 0); });
    const int code = QApplication::exec();
    host->attach(nullptr);
    return code;
}
