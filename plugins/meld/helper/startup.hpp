#pragma once

#include "options.hpp"

namespace kestrune::meld {

// Unlinks, links, or arms the hotkey and watches the clip folder for good.
// Gives the exit code of the runs that end (--link, --unlink, a usage error).
int run_helper(const HelperOptions& options);

} // namespace kestrune::meld
