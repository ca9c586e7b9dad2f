/*
 * Splits a time into local calendar fields, writing into the caller's own copy.
 */
#include "kestrune/platform/local_time.hpp"

namespace kestrune::platform {

std::tm local_time(std::time_t moment) {
    std::tm parts{};
#if defined(_WIN32)
    localtime_s(&parts, &moment);
#else
    localtime_r(&moment, &parts);
#endif
    return parts;
}

} // namespace kestrune::platform
