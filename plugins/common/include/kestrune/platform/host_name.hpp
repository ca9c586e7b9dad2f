#pragma once

#include <string>

namespace kestrune::platform {

// This computer's network name in UTF-8, as the user knows it; "computer" when
// the system will not say.
std::string host_name();

} // namespace kestrune::platform
