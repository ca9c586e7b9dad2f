#pragma once

#include <string>

namespace kestrune::engine {

// True when a TCP connection to host:port can be made within `timeout_s`
// seconds; the connection is closed at once. Says whether something listens,
// without speaking to it.
bool port_open(int port, const std::string& host = "127.0.0.1", double timeout_s = 0.5);

} // namespace kestrune::engine
