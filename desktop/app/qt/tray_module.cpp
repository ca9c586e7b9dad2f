// The tray module's entry: the Qt application, the icon, and the hand-over
// to the application logic once the tray is up.
#include "app/qt/qt_tray.hpp"
#include "app/tray_icon_image.hpp"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>

namespace {

// How often a desktop without a tray is asked again whether one has started.
constexpr int tray_watch_ms = 2000;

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

    // Without a tray the view stays, unseen: dialogs and opening files still
    // work, and messages become desktop notifications. At login the tray host
    // often starts after Kestrune: the icon is shown as soon as one is there.
    const auto tray = std::make_unique<kestrune::app::QtTray>(*host, tray_icon());
    host->attach(tray.get());
    QTimer tray_watch;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray->show();
    } else {
        host->toast("No system tray on this desktop yet: the icon appears when one starts, and "
                    "the hotkey makes clips meanwhile. To quit Kestrune, run \"Kestrune --quit\".");
        tray_watch.setInterval(tray_watch_ms);
        QObject::connect(&tray_watch, &QTimer::timeout, [&tray, &tray_watch] {
            if (QSystemTrayIcon::isSystemTrayAvailable()) {
                tray_watch.stop();
                tray->show();
            }
        });
        tray_watch.start();
    }
    QTimer::singleShot(0, [host, background] { host->up(background != 0); });
    const int code = QApplication::exec();
    host->attach(nullptr);
    return code;
}
