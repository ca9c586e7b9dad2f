/*
 * Turns the host's list of menu items into a Qt tray menu and sends the id of a chosen entry back
 * to the host. Calls that need no answer are posted to the Qt thread and return at once; the two
 * dialogs hold their caller until the user closes them. The menu is thrown away and built again
 * rather than patched, and default_id_ is refilled in the same pass, so a click on the icon and
 * the menu agree. Posted calls take effect only while the event loop runs.
 */
#include "app/qt/qt_tray.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QThread>
#include <QUrl>

namespace kestrune::app {

namespace {

QString qt_text(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

// The host is kept by reference and must outlive the tray. Its menu() is already called from here,
// before the tray is attached to it.
QtTray::QtTray(TrayHost& host, const QIcon& icon) : host_(host), menu_(std::make_unique<QMenu>()) {
    icon_.setIcon(icon);
    icon_.setToolTip(QStringLiteral("Kestrune"));
    icon_.setContextMenu(menu_.get());
    // Activating the icon itself runs the menu's default item ("Clip that").
    connect(
        &icon_, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            // A right click arrives as Context and is left to the context menu. An empty
            // default_id_ means that no entry is marked as default.
            if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) &&
                !default_id_.empty()) {
                host_.activate(default_id_);
            }
        });
    // Rebuilt each time it opens, so every dynamic text is current.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { rebuild(); });
    // Fills default_id_ too, so a click works before the menu was ever opened.
    rebuild();
}

QtTray::~QtTray() {
    // menu_ is declared after icon_ and so is destroyed before it; detach it while both still
    // exist.
    icon_.setContextMenu(nullptr);
}

void QtTray::on_qt_thread(const std::function<void()>& work) {
    // A blocking queued call to one's own thread would deadlock, so work runs directly here.
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
}

void QtTray::show_message(const std::string& title, const std::string& text) {
    // The strings are captured by value because the caller may be gone before the event loop runs
    // this.
    QMetaObject::invokeMethod(
        this, [this, title, text] { icon_.showMessage(qt_text(title), qt_text(text)); },
        Qt::QueuedConnection);
}

void QtTray::set_tooltip(const std::string& text) {
    QMetaObject::invokeMethod(
        this, [this, text] { icon_.setToolTip(qt_text(text)); }, Qt::QueuedConnection);
}

void QtTray::menu_changed() {
    QMetaObject::invokeMethod(
        this, [this] { rebuild(); }, Qt::QueuedConnection);
}

std::optional<std::string> QtTray::ask_text(const std::string& title, const std::string& prompt,
                                            const std::string& initial) {
    std::optional<std::string> answer;
    // Capturing by reference holds only because on_qt_thread returns after the work has finished.
    on_qt_thread([&] {
        bool ok = false;
        const QString text =
            QInputDialog::getText(nullptr, qt_text(title), qt_text(prompt), QLineEdit::Normal,
                                  qt_text(initial), &ok, Qt::WindowStaysOnTopHint);
        // `ok` tells a cancelled dialog from an accepted empty text, which comes back as an empty
        // string.
        if (ok) {
            answer = text.toStdString();
        }
    });
    return answer;
}

std::optional<std::filesystem::path> QtTray::ask_folder(const std::string& title,
                                                        const std::filesystem::path& initial) {
    std::optional<std::filesystem::path> answer;
    on_qt_thread([&] {
        const QString start =
            initial.empty() ? QDir::homePath() : QString::fromStdString(initial.string());
        QFileDialog dialog(nullptr, qt_text(title), start);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            const QString chosen = dialog.selectedFiles().front();
            if (!chosen.isEmpty()) {
                answer = std::filesystem::path(chosen.toStdString());
            }
        }
    });
    return answer;
}

void QtTray::open_path(const std::filesystem::path& path) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path.string()));
    QMetaObject::invokeMethod(
        this, [url] { QDesktopServices::openUrl(url); }, Qt::QueuedConnection);
}

void QtTray::quit() {
    QMetaObject::invokeMethod(
        qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
}

void QtTray::rebuild() {
    menu_->clear();
    // Without this, a new menu that has no default would leave the old id active.
    default_id_.clear();
    add_items(*menu_, host_.menu());
}

// Recurses into submenus. An entry with children contributes only its text, and if several entries
// are marked default, the last one visited wins.
void QtTray::add_items(QMenu& menu, const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
        if (item.separator) {
            menu.addSeparator();
            continue;
        }
        if (!item.children.empty()) {
            QMenu* sub = menu.addMenu(qt_text(item.text));
            add_items(*sub, item.children);
            continue;
        }
        QAction* action = menu.addAction(qt_text(item.text));
        action->setEnabled(item.enabled);
        action->setVisible(item.visible);
        action->setCheckable(item.checkable);
        action->setChecked(item.checked);
        if (item.is_default) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
            default_id_ = item.id;
        }
        if (!item.id.empty()) {
            // Copied because the item list is a temporary that is gone once rebuild() returns.
            const std::string id = item.id;
            // Queued: the handler may rebuild this very menu.
            connect(
                action, &QAction::triggered, this, [this, id] { host_.activate(id); },
                Qt::QueuedConnection);
        }
    }
}

} // namespace kestrune::app
