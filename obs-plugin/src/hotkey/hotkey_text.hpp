// How key combinations read on the dock and in the GetStatus reply.
#pragma once

#include "host/obs_host.hpp"

#include <QString>

namespace kestrune {

// "Ctrl+Shift+C": modifiers in a fixed order, then the key without libobs's
// "OBS_KEY_" prefix; empty for an empty combination.
QString comboText(const ObsHost& host, KeyCombination combination);

// Every binding of the "Clip that" hotkey, joined by ", "; empty when none.
// Touches no widget, so it may run on obs-websocket's thread.
QString currentHotkeyText(const ObsHost& host);

} // namespace kestrune
