// What OBS calls back into the module for: the "Clip that" hotkey, the
// frontend events and the scene-collection save data.
#pragma once

#include <obs-frontend-api.h>

namespace kestrune {

void onClipHotkey(void* data, obs_hotkey_id id, obs_hotkey_t* hotkey, bool pressed);
void onFrontendEvent(enum obs_frontend_event event, void* data);
void onFrontendSave(obs_data_t* saveData, bool saving, void* data);

} // namespace kestrune
