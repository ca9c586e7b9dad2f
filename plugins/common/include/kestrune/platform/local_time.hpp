#pragma once

#include <ctime>

namespace kestrune::platform {

// The calendar parts of a moment in the computer's own time zone (thread-safe).
std::tm local_time(std::time_t moment);

} // namespace kestrune::platform
