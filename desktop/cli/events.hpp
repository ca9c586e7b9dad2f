#pragma once

#include "kestrune/json_text.hpp"

namespace kestrune::cli {

// Writes one event line to standard output and flushes it. `event` must be an
// object whose first key is "event". Write failures are ignored: a helper with
// a broken standard output still does its work and exits with the right code.
void emit(const json& event);

// Makes sure standard output can be written (a windowed build may start
// without one); falls back to the null device.
void fix_stdout();

} // namespace kestrune::cli
