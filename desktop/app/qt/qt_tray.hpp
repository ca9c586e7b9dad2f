// The tray toolkit: Qt Widgets' system tray icon, its menu, notifications and
// the two small dialogs. Every TrayView call may come from any thread; it is
// handed to the Qt thread (and waited for when it has an answer).
#pragma once

#include "app/tray_host.hpp"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <atomic>
#include <memory>

namespace kestrune::app {

class QtTray final : public QObject, public TrayView {
  public:
    QtTray(TrayHost& host, const QIcon& icon);
    ~QtTray() override;

    // Shows the icon. Without a call (no tray on this desktop) messages go to
    // the desktop's notification service instead.
    void show() {
        icon_.show();
        shown_ = true;
    }
    bool icon_shown() const override { return shown_.load(); }

    // The context menu: one object for the tray's whole life.
    QMenu& menu() const { return *menu_; }

    void show_message(const std::string& title, const std::string& text,
                      const std::optional<std::filesystem::path>& open_on_click) override;
    void set_tooltip(const std::string& text) override;
    void menu_changed() override;
    std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                        const std::string& initial) override;
    std::optional<std::filesystem::path> ask_folder(const std::string& title,
                                                    const std::filesystem::path& initial) override;
    void open_path(const std::filesystem::path& path) override;
    void quit() override;

  private:
    // One menu entry as built: its action, and for a submenu its menu and entries.
    struct Entry {
        std::string id;
        bool separator = false;
        QAction* action = nullptr;
        QMenu* submenu = nullptr;
        std::vector<Entry> children;
    };

    // Brings the menu in line with the host's model: texts and states are
    // changed in place, and only where they differ. A menu whose shape
    // changed is built anew, but never while it (or a submenu) is open.
    void sync();
    void build(const std::vector<MenuItem>& items);
    std::vector<Entry> add_items(QMenu& menu, const std::vector<MenuItem>& items);
    static bool same_shape(const std::vector<Entry>& entries, const std::vector<MenuItem>& items);
    static void update(const std::vector<Entry>& entries, const std::vector<MenuItem>& items);
    bool menu_open() const;
    // After a text changed under them, the open menus fit on their screen.
    void keep_open_menus_on_screen();
    // Runs `work` on the Qt thread and waits for it.
    void on_qt_thread(const std::function<void()>& work);

    TrayHost& host_;
    QSystemTrayIcon icon_;
    std::unique_ptr<QMenu> menu_;
    std::vector<Entry> entries_;
    bool rebuild_when_closed_ = false;
    std::string default_id_;
    std::atomic<bool> shown_{false};
    // What a click on the last notification opens; Qt thread only.
    std::optional<std::filesystem::path> click_target_;
};

} // namespace kestrune::app
