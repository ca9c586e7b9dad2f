// The entry points OBS Studio looks up in the module. Kept thin: the dock,
// the callbacks and the vendor live in their own files.
#include "dock/kestrune_dock.hpp"
#include "module/dock_shim.hpp"
#include "module/first_start.hpp"
#include "module/frontend_callbacks.hpp"
#include "module/module_log.hpp"
#include "module/module_state.hpp"
#include "module/vendor.hpp"
#include "runner/helper_runner.hpp"

#include <QApplication>
#include <QObject>
#include <QWidget>
#include <obs-frontend-api.h>
#include <obs-module.h>

// Also gives obs_module_ver: the libobs API this module was compiled against.
OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("kestrune", "en-US")

namespace {

const char* moduleName() {
    return "Kestrune";
}

// A module built for another Qt major than OBS's loads a second Qt into the
// process, whose application object never exists: the first widget would
// abort OBS, on every start. Only OBS's own Qt has the application running.
bool hostRunsOurQt() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

} // namespace

MODULE_EXPORT const char* obs_module_name(void) {
    return moduleName();
}

MODULE_EXPORT const char* obs_module_author(void);
const char* obs_module_author(void) {
    return moduleName();
}

MODULE_EXPORT const char* obs_module_description(void) {
    return "Kestrune: press a hotkey, get a captioned vertical Short of the last 30-120 seconds.";
}

bool obs_module_load(void) {
    using namespace kestrune;
    if (!hostRunsOurQt()) {
        moduleLog(LOG_ERROR,
                  "Kestrune not loaded: this build is for Qt %s, but OBS Studio runs another Qt "
                  "version; install the Kestrune build made for this OBS",
                  QT_VERSION_STR);
        return false;
    }
    ModuleState& state = moduleState();
    state.firstStart = isFirstStart(state.host);
    state.host.setClipHotkeyId(obs_hotkey_register_frontend(
        "kestrune.clip_that", "Kestrune: Clip that", onClipHotkey, nullptr));

    auto* dock =
        new KestruneDock(state.host, static_cast<QWidget*>(obs_frontend_get_main_window()));
    state.dockInstance.store(dock);
    if (!obs_frontend_add_dock_by_id("kestrune", "Kestrune", dock)) {
        moduleLog(LOG_WARNING, "could not add the Kestrune dock");
        state.dockInstance.store(nullptr);
        delete dock;
        return false;
    }
    // OBS deletes the dock with its main window, possibly before unloading us.
    QObject::connect(dock, &QObject::destroyed, [] { moduleState().dockInstance.store(nullptr); });

    obs_frontend_add_event_callback(onFrontendEvent, nullptr);
    obs_frontend_add_save_callback(onFrontendSave, nullptr);
    moduleLog(LOG_INFO, "Kestrune loaded (version %s), helper: %s", KESTRUNE_PRODUCT_VERSION,
              helperPath(state.host).toUtf8().constData());
    return true;
}

void obs_module_post_load(void) {
    kestrune::registerVendor();
}

void obs_module_unload(void) {
    using namespace kestrune;
    ModuleState& state = moduleState();
    obs_frontend_remove_event_callback(onFrontendEvent, nullptr);
    obs_frontend_remove_save_callback(onFrontendSave, nullptr);
    if (state.host.clipHotkeyId() != OBS_INVALID_HOTKEY_ID) {
        obs_hotkey_unregister(state.host.clipHotkeyId());
        state.host.setClipHotkeyId(OBS_INVALID_HOTKEY_ID);
    }
    state.dockInstance.store(nullptr);
}
