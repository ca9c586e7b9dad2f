#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::app {

// One entry of the tray menu as the application wants it shown; the tray
// toolkit turns the list into its own menu.
struct MenuItem {
    std::string id; // what activate() takes; empty for a separator or a submenu
    std::string text;
    bool enabled = true;
    bool visible = true;
    bool checkable = false;
    bool checked = false;
    bool is_default = false; // run when the tray icon itself is activated
    bool separator = false;
    std::vector<MenuItem> children; // a submenu when not empty
    bool exclusive = false;         // a submenu whose checkable items are one radio group
};

// What the application needs from the tray toolkit. Any thread may call
// these; an implementation hands the work to its own thread.
class TrayView {
  public:
    TrayView() = default;
    TrayView(const TrayView&) = delete;
    TrayView& operator=(const TrayView&) = delete;
    virtual ~TrayView() = default;

    // A notification; clicking it opens `open_on_click` when given.
    virtual void show_message(const std::string& title, const std::string& text,
                              const std::optional<std::filesystem::path>& open_on_click) = 0;
    // Whether the icon is in a system tray now (a desktop may have none yet).
    virtual bool icon_shown() const = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    // The menu's dynamic texts and states changed: build it again.
    virtual void menu_changed() = 0;
    // A small modal text dialog above all windows; nothing when cancelled.
    virtual std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                                const std::string& initial) = 0;
    // A folder dialog starting in `initial` (the home folder when empty).
    virtual std::optional<std::filesystem::path>
    ask_folder(const std::string& title, const std::filesystem::path& initial) = 0;
    // Opens a file or folder with the system's default handler.
    virtual void open_path(const std::filesystem::path& path) = 0;
    // Ends the tray's event loop.
    virtual void quit() = 0;
};

} // namespace kestrune::app
