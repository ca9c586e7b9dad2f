#pragma once

#include "conn_server.hpp"
#include "service.hpp"

namespace refsvc {

// Counts every request and applies the faults tests have injected.
void install_traffic_hooks(ConnServer& srv, Service& svc);

} // namespace refsvc
