// The "Clip that" binding kept in the module's settings.json, the fallback
// for a scene collection that carries none.
#pragma once

#include "host/obs_host.hpp"

#include <QJsonArray>

namespace kestrune {

// One binding object in libobs's hotkey data form: the four modifier flags
// and the key's libobs name.
QJsonArray bindingArray(const ObsHost& host, KeyCombination combination);

// Stores `combination` under "hotkey" (with "hotkey_offered" true), keeping
// every other key of the file. Nothing when OBS gives no folder.
void saveHotkey(ObsHost& host, KeyCombination combination);

// Binds the saved combination when OBS holds no binding for the hotkey.
void restoreSavedHotkey(ObsHost& host);

} // namespace kestrune
