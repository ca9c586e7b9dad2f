/*
 * Carries OBS's callbacks to the dock and keeps the hotkey's bindings in the scene collection. The
 * callbacks find the dock through the one shared ModuleState and leave it alone when the pointer
 * is null. Frontend events call the dock's handlers directly, while a hotkey press goes through a
 * queued call because it may come from another thread.
 */
#include "module/frontend_callbacks.hpp"

#include "dock/kestrune_dock.hpp"
#include "host/obs_owned.hpp"
#include "hotkey/saved_hotkey.hpp"
#include "module/first_start.hpp"
#include "module/module_state.hpp"

#include <QMetaObject>

namespace kestrune {
namespace {

// Where the binding travels with each scene collection.
const char* const hotkeySaveKey = "kestrune_hotkey";

} // namespace

ModuleState& moduleState() {
    static ModuleState state;
    return state;
}

void postToDock(const char* slot) {
    if (KestruneDock* dock = moduleState().dockInstance.load()) {
        (void)QMetaObject::invokeMethod(dock, slot, Qt::QueuedConnection);
    }
}

void onClipHotkey(void*, obs_hotkey_id, obs_hotkey_t*, bool pressed) {
    // Any thread: only a queued call may reach the dock.
    if (pressed) {
        postToDock("clipThat");
    }
}

void onFrontendEvent(enum obs_frontend_event event, void*) {
    KestruneDock* dock = moduleState().dockInstance.load();
    if (dock == nullptr) {
        return;
    }
    switch (event) {
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_SAVED:
        dock->onReplaySaved();
        break;
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED:
        dock->onReplayBufferStarted();
        break;
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED:
        dock->onReplayBufferStopped();
        break;
    case OBS_FRONTEND_EVENT_STREAMING_STARTED:
        dock->onStreamingStarted();
        break;
    case OBS_FRONTEND_EVENT_STREAMING_STOPPED:
        dock->onStreamingStopped();
        break;
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
        if (moduleState().firstStart) {
            // Cleared before showing, so the frame is brought up at most once per run.
            moduleState().firstStart = false;
            showDockOnce(dock, moduleState().host);
        }
        postToDock("refreshStatus");
        break;
    default:
        break;
    }
}

void onFrontendSave(obs_data_t* saveData, bool saving, void*) {
    ModuleState& state = moduleState();
    const obs_hotkey_id id = state.host.clipHotkeyId();
    if (saving) {
        // obs_hotkey_save hands over a reference, which the handle releases after saveData has
        // taken its own.
        const ObsDataArray bindings(obs_hotkey_save(id));
        obs_data_set_array(saveData, hotkeySaveKey, bindings.get());
        return;
    }
    const ObsDataArray bindings(obs_data_get_array(saveData, hotkeySaveKey));
    // An absent or empty array skips the load, which would otherwise clear the bindings in force.
    if (bindings && obs_data_array_count(bindings.get()) >= 1) {
        obs_hotkey_load(id, bindings.get());
    }
    if (state.dockInstance.load() != nullptr) {
        // Runs after the collection's own bindings are loaded, so the saved one only fills a gap.
        restoreSavedHotkey(state.host);
        postToDock("refreshHotkeyUi");
    }
}

} // namespace kestrune
