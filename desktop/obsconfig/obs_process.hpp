#pragma once

namespace kestrune::obsconfig {

// Whether an OBS Studio process runs for this user's session (tasklist on
// Windows, pgrep elsewhere). Any failure to ask answers false.
bool obs_running();

} // namespace kestrune::obsconfig
