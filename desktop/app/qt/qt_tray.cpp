/*
 * Shows the host's menu model as a system tray icon with a Qt menu, and reports clicks back to the
 * host by item id. The tree in entries_ records what was last built; sync() compares it with a
 * fresh model and then changes texts and states in place, rebuilds the menu, or puts the rebuild
 * off until the menu closes. Calls from other threads are posted to the Qt thread, whose event
 * loop must run for them to take effect, and the two dialogs also make their caller wait for the
 * answer.
 */
#include "app/qt/qt_tray.hpp"

#include "app/qt/desktop_notification.hpp"

#include <QActionGroup>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <functional>

namespace kestrune::app {

namespace {

QString qt_text(const std::string& text) {
    return QString::fromStdString(text);
}

// An open menu that a longer text widened grows to the right, past the
// screen's edge when it opened near it: it moves back inside.
void keep_on_screen(QMenu& menu) {
    const QScreen* screen = menu.screen();
    if (!menu.isVisible() || screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    // The menu may not have been resized to its new text yet, so the larger of the current and the
    // wanted size is used.
    QRect box(menu.pos(), menu.size().expandedTo(menu.sizeHint()));
    // With a screen area of 0 to 1919, a 200 wide menu at 1800 ends at 1999 and is moved left to
    // 1720. The left edge is corrected last, so a menu wider than the area keeps its beginning
    // visible; top and bottom work the same way.
    box.moveRight(std::min(box.right(), area.right()));
    box.moveLeft(std::max(box.left(), area.left()));
    box.moveBottom(std::min(box.bottom(), area.bottom()));
    box.moveTop(std::max(box.top(), area.top()));
    if (box.topLeft() != menu.pos()) {
        menu.move(box.topLeft());
    }
}

} // namespace

// The host is kept by reference and asked for its menu right here, so it must be ready before the
// tray is made and must outlive it.
QtTray::QtTray(TrayHost& host, const QIcon& icon) : host_(host), menu_(std::make_unique<QMenu>()) {
    icon_.setIcon(icon);
    icon_.setToolTip(QStringLiteral("Kestrune"));
    icon_.setContextMenu(menu_.get());
    // Activating the icon itself runs the menu's default item ("Clip that").
    connect(
        &icon_, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) &&
                !default_id_.empty()) {
                host_.activate(default_id_);
            }
        });
    connect(&icon_, &QSystemTrayIcon::messageClicked, this, [this] {
        if (click_target_) {
            open_path(*click_target_);
        }
    });
    // Brought up to date each time it opens, so every dynamic text is current.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { sync(); });
    // A change of shape that came while the menu was open.
    connect(menu_.get(), &QMenu::aboutToHide, this, [this] {
        if (rebuild_when_closed_) {
            QMetaObject::invokeMethod(
                this, [this] { sync(); }, Qt::QueuedConnection);
        }
    });
    build(host_.menu());
}

QtTray::~QtTray() {
    // menu_ is declared after icon_ and so is destroyed first; the icon has to let go of it before
    // that.
    icon_.setContextMenu(nullptr);
}

void QtTray::on_qt_thread(const std::function<void()>& work) {
    // A blocking queued call to one's own thread would wait for itself forever, so the work runs
    // directly.
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    // The caller is held until the work is done, which is why the dialogs may capture their locals
    // by reference.
    QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
}

void QtTray::show_message(const std::string& title, const std::string& text,
                          const std::optional<std::filesystem::path>& open_on_click) {
    // Returns before the lambda runs, so the strings and the path are captured by value.
    QMetaObject::invokeMethod(
        this,
        [this, title, text, open_on_click] {
            // Checked on the Qt thread when the message is shown, not when it was sent. The click
            // target is replaced even by "nothing", so that clicking a message without a path does
            // not open an earlier one's; the desktop service gets no click target at all.
            if (shown_) {
                // Qt tells which notification was clicked only by "the last".
                click_target_ = open_on_click;
                icon_.showMessage(qt_text(title), qt_text(text));
            } else {
                (void)show_desktop_notification(qt_text(title), qt_text(text));
            }
        },
        Qt::QueuedConnection);
}

void QtTray::set_tooltip(const std::string& text) {
    QMetaObject::invokeMethod(
        this, [this, text] { icon_.setToolTip(qt_text(text)); }, Qt::QueuedConnection);
}

void QtTray::menu_changed() {
    QMetaObject::invokeMethod(
        this, [this] { sync(); }, Qt::QueuedConnection);
}

// Empty when the dialog was cancelled; confirming an empty field gives an empty string instead, so
// callers can tell the two apart.
std::optional<std::string> QtTray::ask_text(const std::string& title, const std::string& prompt,
                                            const std::string& initial) {
    std::optional<std::string> answer;
    on_qt_thread([&] {
        bool ok = false;
        const QString text =
            QInputDialog::getText(nullptr, qt_text(title), qt_text(prompt), QLineEdit::Normal,
                                  qt_text(initial), &ok, Qt::WindowStaysOnTopHint);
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
        // Paths cross between Qt and the standard library as UTF-16 in both directions, so names
        // outside ASCII do not depend on the narrow string encoding.
        const QString start =
            initial.empty() ? QDir::homePath() : QString::fromStdU16String(initial.u16string());
        QFileDialog dialog(nullptr, qt_text(title), start);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
        // exec() runs an event loop of its own, so queued work such as sync() can run while the
        // dialog is open.
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            const QString chosen = dialog.selectedFiles().front();
            if (!chosen.isEmpty()) {
                answer = std::filesystem::path(chosen.toStdU16String());
            }
        }
    });
    return answer;
}

void QtTray::open_path(const std::filesystem::path& path) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdU16String(path.u16string()));
    QMetaObject::invokeMethod(
        this, [url] { QDesktopServices::openUrl(url); }, Qt::QueuedConnection);
}

void QtTray::quit() {
    QMetaObject::invokeMethod(
        qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
}

// Runs on the Qt thread, either queued or from the menu's own signals. At aboutToShow the menu is
// not visible yet, so a changed shape can still be rebuilt just before it appears.
void QtTray::sync() {
    const std::vector<MenuItem> items = host_.menu();
    if (same_shape(entries_, items)) {
        update(entries_, items);
        keep_open_menus_on_screen();
        return;
    }
    if (menu_open()) {
        // Clearing an open menu closes it under the user's pointer.
        rebuild_when_closed_ = true;
        update(entries_, items);
        keep_open_menus_on_screen();
        return;
    }
    build(items);
}

void QtTray::keep_open_menus_on_screen() {
    keep_on_screen(*menu_);
    // findChildren searches the whole tree, so submenus of submenus are covered too.
    for (QMenu* submenu : menu_->findChildren<QMenu*>()) {
        keep_on_screen(*submenu);
    }
}

void QtTray::build(const std::vector<MenuItem>& items) {
    // The build below uses the newest model, which settles any rebuild that was waiting.
    rebuild_when_closed_ = false;
    // clear() deletes the actions but not the submenus, children of the menu.
    for (const Entry& entry : entries_) {
        if (entry.submenu != nullptr) {
            // Deleted later because build() can be running inside a signal of the menu. Deeper
            // submenus are children of these and go with them.
            entry.submenu->deleteLater();
        }
    }
    menu_->clear();
    // Reset before add_items() sets it again; otherwise a model without a default item would leave
    // the icon running the old one.
    default_id_.clear();
    entries_ = add_items(*menu_, items);
}

bool QtTray::menu_open() const {
    if (menu_->isVisible()) {
        return true;
    }
    // A lambda cannot call itself by name, so it goes through a std::function captured by
    // reference, which outlives each call made here.
    const std::function<bool(const std::vector<Entry>&)> any_open =
        [&any_open](const std::vector<Entry>& entries) {
            return std::any_of(entries.begin(), entries.end(), [&any_open](const Entry& entry) {
                return entry.submenu != nullptr &&
                       (entry.submenu->isVisible() || any_open(entry.children));
            });
        };
    return any_open(entries_);
}

// Shape means the ids, separators and submenus in their order. Text, enabled, visible and checked
// are left out because update() can change those in place: a new hotkey text keeps the shape, two
// swapped ids do not.
bool QtTray::same_shape(const std::vector<Entry>& entries, const std::vector<MenuItem>& items) {
    if (entries.size() != items.size()) {
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Entry& entry = entries[i];
        const MenuItem& item = items[i];
        if (entry.separator != item.separator || entry.id != item.id ||
            (entry.submenu != nullptr) != !item.children.empty() ||
            !same_shape(entry.children, item.children)) {
            return false;
        }
    }
    return true;
}

// The lists can differ in length when a rebuild is waiting, so the loop stops at the shorter one.
// An item inserted at index 2 shifts those behind it; their ids no longer match by position and
// they keep their old state until the rebuild.
void QtTray::update(const std::vector<Entry>& entries, const std::vector<MenuItem>& items) {
    // Only a changed property is set: each set redraws an open menu.
    for (std::size_t i = 0; i < entries.size() && i < items.size(); ++i) {
        const Entry& entry = entries[i];
        const MenuItem& item = items[i];
        // While a changed shape waits for the menu to close, only entries
        // that still line up with the model are changed.
        if (entry.separator || entry.action == nullptr || item.separator || entry.id != item.id ||
            (entry.submenu != nullptr) != !item.children.empty()) {
            continue;
        }
        QAction& action = *entry.action;
        const QString text = qt_text(item.text);
        if (action.text() != text) {
            action.setText(text);
        }
        // For a submenu only the title and the children are followed, the same properties
        // add_items() sets for one.
        if (entry.submenu != nullptr) {
            update(entry.children, item.children);
            continue;
        }
        if (action.isEnabled() != item.enabled) {
            action.setEnabled(item.enabled);
        }
        if (action.isVisible() != item.visible) {
            action.setVisible(item.visible);
        }
        // Checkable comes before checked, as only a checkable action can be checked.
        if (action.isCheckable() != item.checkable) {
            action.setCheckable(item.checkable);
        }
        if (action.isChecked() != item.checked) {
            action.setChecked(item.checked);
        }
    }
}

// Makes one entry per item in the same order, hidden items included, because same_shape() and
// update() pair entries[i] with items[i].
std::vector<QtTray::Entry> QtTray::add_items(QMenu& menu, const std::vector<MenuItem>& items) {
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (const MenuItem& item : items) {
        Entry entry;
        entry.id = item.id;
        if (item.separator) {
            entry.separator = true;
            entry.action = menu.addSeparator();
            entries.push_back(std::move(entry));
            continue;
        }
        if (!item.children.empty()) {
            QMenu* sub = menu.addMenu(qt_text(item.text));
            entry.submenu = sub;
            // The action that stands for the submenu in its parent; setting its text renames the
            // submenu.
            entry.action = sub->menuAction();
            entry.children = add_items(*sub, item.children);
            if (item.exclusive) {
                // Owned by the submenu, so the group disappears with it at a rebuild.
                auto* radio = new QActionGroup(sub);
                radio->setExclusive(true);
                for (const Entry& child : entry.children) {
                    // Only plain items directly in this submenu join the group; separators and
                    // nested submenus stay out.
                    if (child.action != nullptr && child.submenu == nullptr && !child.separator) {
                        child.action->setCheckable(true);
                        radio->addAction(child.action);
                    }
                }
            }
            entries.push_back(std::move(entry));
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
            // If several items are marked as default, the last one added wins, at whatever depth
            // it sits.
            default_id_ = item.id;
        }
        if (!item.id.empty()) {
            // Copied for the lambda, since the model belongs to the caller and is gone by the time
            // of a click.
            const std::string id = item.id;
            // Queued: the handler may change this very menu.
            connect(
                action, &QAction::triggered, this, [this, id] { host_.activate(id); },
                Qt::QueuedConnection);
        }
        entry.action = action;
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace kestrune::app
