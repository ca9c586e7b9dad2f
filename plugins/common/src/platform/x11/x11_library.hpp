// libX11, loaded when a global hotkey is armed: only the tray listens for
// one, and linking it would make every helper run load libX11 and the five
// libraries under it.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace kestrune::platform::x11 {

struct Library {
    decltype(&::XOpenDisplay) open_display = nullptr;
    decltype(&::XCloseDisplay) close_display = nullptr;
    decltype(&::XDefaultRootWindow) default_root_window = nullptr;
    decltype(&::XConnectionNumber) connection_number = nullptr;
    decltype(&::XKeysymToKeycode) keysym_to_keycode = nullptr;
    decltype(&::XGetModifierMapping) get_modifier_mapping = nullptr;
    decltype(&::XFreeModifiermap) free_modifiermap = nullptr;
    decltype(&::XSetErrorHandler) set_error_handler = nullptr;
    decltype(&::XGrabKey) grab_key = nullptr;
    decltype(&::XUngrabKey) ungrab_key = nullptr;
    decltype(&::XkbSetDetectableAutoRepeat) set_detectable_auto_repeat = nullptr;
    decltype(&::XSync) sync = nullptr;
    decltype(&::XFlush) flush = nullptr;
    decltype(&::XPending) pending = nullptr;
    decltype(&::XNextEvent) next_event = nullptr;
};

// The loaded functions, or null when libX11 is not installed.
const Library* library();

} // namespace kestrune::platform::x11
