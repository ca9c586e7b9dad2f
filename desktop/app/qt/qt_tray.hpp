// The tray toolkit: Qt Widgets' system tray icon, its menu, notifications and
// the two small dialogs. Every TrayView call may come from any thread; it is
// handed to the Qt thread (and waited for when it has an answer).
#pragma once

#include "app/tray_host.hpp"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

namespace kestrune::app {

class QtTray final : public QObject, public TrayView {
  public:
    QtTray(TrayHost& host, const QIcon& icon);
    ~QtTray() override;

    void show() { icon_.show(); }

    void show_message(const std::string& title, const std::string& text) override;
    void set_tooltip(const std::string& text) override;
    void menu_changed() override;
    std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                        const std::string& initial) override;
    std::optional<std::filesystem::path> ask_folder(const std::string& title,
                                                    const std::filesystem::path& initial) override;
    void open_path(const std::filesystem::path& path) override;
    void quit() override;

  private:
    void rebuild();
    void add_items(QMenu& menu, const std::vector<MenuItem>& items);
    // Runs `work` on the Qt thread and waits for it.
    void on_qt_thread(const std::function<void()>& work);

    TrayHost& host_;
    QSystemTrayIcon icon_;
    std::unique_ptr<QMenu> menu_;
    std::string default_id_;
};

} // namespace kestrune::app
