#pragma once

#include <cstddef>
#include <string>

namespace kestrune::obsconfig {

// A new websocket server password: `length` characters drawn uniformly from
// the ASCII letters and digits, from the OS's secure random source.
std::string gen_password(std::size_t length = 20);

} // namespace kestrune::obsconfig
