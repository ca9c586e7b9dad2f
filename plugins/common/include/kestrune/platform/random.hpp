#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrune::platform {

// `count` bytes from the OS's secure random source.
std::vector<unsigned char> random_bytes(std::size_t count);

// `bytes` bytes from the OS's secure random source, as lower-case hex digits.
std::string random_hex(std::size_t bytes);

} // namespace kestrune::platform
