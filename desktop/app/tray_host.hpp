// The seam between the Kestrune executable and its tray module: the module
// (Qt Widgets, loaded only when the tray face starts, so helper runs never
// load a GUI toolkit) gets the application through this interface.
#pragma once

#include "app/tray_view.hpp"

#include <string>
#include <vector>

namespace kestrune::app {

class TrayHost {
  public:
    virtual std::vector<MenuItem> menu() const = 0;
    virtual void activate(const std::string& id) = 0;
    // The tray is up (or there is none: nullptr); messages go there from now on.
    virtual void attach(TrayView* view) = 0;
    // Everything after the icon is shown: autostart, hotkey, sign-in or the
    // welcome, then the status loop on its own thread.
    virtual void up(bool background) = 0;
    virtual void toast(const std::string& message) = 0;

  protected:
    TrayHost() = default;
    ~TrayHost() = default;
};

// The module's one entry: runs the tray until Quit and gives the exit code.
using RunTray = int (*)(TrayHost* host, int background, int argc, char** argv);
inline constexpr const char* RUN_TRAY_SYMBOL = "kestrune_run_tray";
#if defined(_WIN32)
inline constexpr const char* TRAY_MODULE = "kestrune-tray.dll";
#elif defined(__APPLE__)
inline constexpr const char* TRAY_MODULE = "kestrune-tray.dylib";
#else
inline constexpr const char* TRAY_MODULE = "kestrune-tray.so";
#endif

} // namespace kestrune::app
