#pragma once

#include "kestrune/client.hpp"

#include <string>

namespace kestrune::cli {

// The one plain sentence the dock shows for an outcome that is not "done" or
// "pending": chosen from its "http", its "status" and its "error".
std::string friendly(const JobOutcome& outcome);

} // namespace kestrune::cli
