#pragma once

namespace kestrune {

// The service client's own version, sent in its User-Agent.
inline constexpr const char* VERSION = "0.1.0";

// The version of both deliverables (the executable and the OBS module).
inline constexpr const char* DESKTOP_VERSION = KESTRUNE_PRODUCT_VERSION;

} // namespace kestrune
