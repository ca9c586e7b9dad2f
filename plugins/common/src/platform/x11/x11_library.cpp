/*
 * Loads libX11 on the first call and fills one table of its functions, which later calls share. It
 * is all or nothing: if one symbol is missing, callers get null and not a partly filled table.
 */
#include "platform/x11/x11_library.hpp"

#include "kestrune/platform/shared_library.hpp"

namespace kestrune::platform::x11 {

const Library* library() {
    // A static local is initialized once even when threads race for it, so the load is tried once
    // and a failure is remembered too.
    static const Library* const api = []() -> const Library* {
        static const SharedLibrary shared("libX11.so.6");
        // Static, because the returned pointer outlives the lambda.
        static Library l;
        const bool complete =
            shared.resolve("XOpenDisplay", l.open_display) &&
            shared.resolve("XCloseDisplay", l.close_display) &&
            shared.resolve("XDefaultRootWindow", l.default_root_window) &&
            shared.resolve("XConnectionNumber", l.connection_number) &&
            shared.resolve("XKeysymToKeycode", l.keysym_to_keycode) &&
            shared.resolve("XGetModifierMapping", l.get_modifier_mapping) &&
            shared.resolve("XFreeModifiermap", l.free_modifiermap) &&
            shared.resolve("XSetErrorHandler", l.set_error_handler) &&
            shared.resolve("XGrabKey", l.grab_key) && shared.resolve("XUngrabKey", l.ungrab_key) &&
            shared.resolve("XkbSetDetectableAutoRepeat", l.set_detectable_auto_repeat) &&
            shared.resolve("XSync", l.sync) && shared.resolve("XFlush", l.flush) &&
            shared.resolve("XPending", l.pending) && shared.resolve("XNextEvent", l.next_event);
        return complete ? &l : nullptr;
    }();
    return api;
}

} // namespace kestrune::platform::x11
