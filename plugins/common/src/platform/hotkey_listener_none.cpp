// Platforms without a listener yet (and builds without X11): the hotkey is
// reported unavailable, and callers fall back to what they can do without it.
#include "kestrune/platform/hotkey_listener.hpp"

namespace kestrune::platform {

std::unique_ptr<HotkeyListener> listen_hotkey(std::string_view listener_form,
                                              HotkeyListener::OnPress /*on_press*/) {
    parse_chord(listener_form);
    throw HotkeyUnavailable("no global hotkey listener on this platform");
}

} // namespace kestrune::platform
