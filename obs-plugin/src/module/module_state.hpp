// What the module keeps for the life of the OBS process. Written on OBS's UI
// thread; the dock pointer is also read by the hotkey and vendor callbacks on
// other threads, hence atomic (the module takes no locks).
#pragma once

#include "host/libobs_host.hpp"

#include <atomic>

class KestruneDock;

namespace kestrune {

struct ModuleState {
    LibObsHost host;
    // The one dock; null before load, after a refused dock and after unload.
    std::atomic<KestruneDock*> dockInstance{nullptr};
    // Kestrune never ran in this OBS before: the dock shows itself once OBS
    // has placed its docks (UI thread only).
    bool firstStart = false;
};

ModuleState& moduleState();

// Queues a call of the dock's slot `slot` on the UI thread; nothing without a dock.
void postToDock(const char* slot);

} // namespace kestrune
