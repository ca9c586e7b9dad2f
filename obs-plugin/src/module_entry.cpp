// Module entry. The dock, hotkey and vendor requests are not built yet, so the
// module declines to load instead of pretending to work.
#include <obs-module.h>

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("kestrune", "en-US")

MODULE_EXPORT const char* obs_module_description(void) {
    return "Kestrune: clip the last moments of your stream into captioned vertical Shorts.";
}

bool obs_module_load(void) {
    blog(LOG_WARNING, "[kestrune] the Kestrune dock is not built yet; module not loaded");
    return false;
}
