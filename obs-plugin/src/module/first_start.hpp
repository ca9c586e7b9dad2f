// The dock on a new install: OBS places a new dock hidden in its Docks menu,
// where a streamer who just installed Kestrune would not look. The first start
// shows it once; from then on OBS's saved layout places it, closed or not.
#pragma once

class QWidget;

namespace kestrune {

class ObsHost;

// Whether Kestrune has never run in this OBS profile folder: no settings are
// kept yet. Asked before the dock exists, since the dock writes settings.
bool isFirstStart(const ObsHost& host);

// Shows the dock's frame (floating over OBS's window) and remembers that it
// was shown, so a dock the streamer closes stays closed.
void showDockOnce(QWidget* dock, ObsHost& host);

} // namespace kestrune
