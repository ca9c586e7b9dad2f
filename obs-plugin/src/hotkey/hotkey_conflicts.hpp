// Which other OBS hotkeys already use a combination.
#pragma once

#include "host/obs_host.hpp"

#include <QStringList>

namespace kestrune {

// The descriptions of every other hotkey bound to exactly `combination`
// (same key, same modifier word), in libobs's order, duplicates kept; a
// hotkey libobs no longer has reads "another OBS hotkey".
QStringList hotkeyConflicts(const ObsHost& host, KeyCombination combination);

} // namespace kestrune
