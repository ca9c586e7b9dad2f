#pragma once

#include <cstddef>
#include <string>

namespace kestrune::platform {

// `bytes` bytes from the OS's secure random source, as lower-case hex digits.
std::string random_hex(std::size_t bytes);

} // namespace kestrune::platform
