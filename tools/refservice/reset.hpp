// POST /admin/reset: brings the running service back to the state of a fresh start
// with other command-line arguments, so one service can serve test after test.
#pragma once

#include "conn_server.hpp"
#include "request_gate.hpp"
#include "service.hpp"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace refsvc {

// What a reset cannot change: the listening sockets and the folders they work in.
struct FixedSetup {
    std::string host;
    int port = 0; // as bound
    bool https = false;
    std::filesystem::path tls_dir;
    int plain_port = -1; // as bound; -1: no plain listener
    std::filesystem::path data_dir;
};

// Raised when a reset could not finish (requests that would not end, a data folder that
// cannot be emptied).
class ResetError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ServiceReset {
  public:
    // `svc` gives the shared state (any listener's Service will do); `servers` are all listeners.
    ServiceReset(Service& svc, RequestGate& gate, std::vector<ConnServer*> servers,
                 FixedSetup fixed);

    // Throws OptionError for arguments that do not parse or would change what is fixed (and
    // then changes nothing), ResetError when it could not finish. Gives the new settings.
    Options reset(const std::vector<std::string>& args);

    const FixedSetup& fixed() const { return fixed_; }

  private:
    Options checked_options(const std::vector<std::string>& args) const;
    void drain_requests();
    void replace_state(const Options& next);

    Service& svc_;
    RequestGate& gate_;
    std::vector<ConnServer*> servers_;
    FixedSetup fixed_;
    std::mutex mutex_; // one reset at a time
};

// The route, answered on `srv` with the listener's own `svc` (its URL in the reply).
void add_reset_route(httplib::Server& srv, Service& svc, ServiceReset& reset);

// Whether a request is the reset, which must not wait at the gate it closes.
bool is_reset_request(const httplib::Request& req);

} // namespace refsvc
