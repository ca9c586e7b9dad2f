// The one place that knows OBS Studio before 30 had no dock-by-id call: the
// rest of the module calls `obs_frontend_add_dock_by_id` as on current OBS.
#pragma once

#include <obs-frontend-api.h>

#if LIBOBS_API_MAJOR_VER < 30
// Wraps `widget` in a QDockWidget named `id` and hands it to
// `obs_frontend_add_dock`. False when OBS refused it; `widget` is then
// unparented from the wrapper again, for the caller to delete.
bool obs_frontend_add_dock_by_id(const char* id, const char* title, void* widget);
#endif
