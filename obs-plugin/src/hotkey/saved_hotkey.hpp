// The "Clip that" binding kept in the module's settings.json, the fallback
// for a scene collection that carries none.
#pragma once

namespace kestrune {

class ObsHost;

// Binds the saved combination when OBS holds no binding for the hotkey.
void restoreSavedHotkey(ObsHost& host);

} // namespace kestrune
