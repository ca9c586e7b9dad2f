#include "hotkey/saved_hotkey.hpp"

#include "host/obs_host.hpp"

namespace kestrune {

void restoreSavedHotkey(ObsHost& host) {
    // settings.json does not keep a binding yet, so there is nothing to restore.
    (void)host;
}

} // namespace kestrune
