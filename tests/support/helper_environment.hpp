// The environment a helper child gets, shared by the POSIX and Windows starts.
#pragma once

#include "helper_process.hpp"

#include <string>
#include <vector>

namespace kestrune::testing {

// `inherited` ("NAME=value" entries, UTF-8) with the variables that `env`
// decides replaced: the home and configuration folders, the service, the
// temporary folder, PATH when given, and the extra ones. Names compare as the
// platform compares them (without regard to case on Windows).
std::vector<std::string> helper_environment(const HelperEnv& env,
                                            const std::vector<std::string>& inherited);

} // namespace kestrune::testing
