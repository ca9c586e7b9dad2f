// The local reference service for a test: a child process of its own, or one service
// started outside the test program and reset for every fixture.
//
//   kestrune::testing::RefService svc({"--max-bytes", "1000"});
//   const auto record = svc.create_device();          // a linked device, no browser
//   svc.inject_fault({{"path", "/api/addon/clips"}, {"status", 503}, {"times", 1}});
//   ... point the client at svc.url() (and svc.ca_file() for HTTPS) ...
//   EXPECT_EQ(svc.stats()["upload_total"], 1);
//
// Own process (the default on Linux): the fixture starts kestrune-refservice with its
// arguments and the destructor stops it (SIGTERM, then SIGKILL after a bound).
//
// External service (always on Windows, where the test programs run under Wine and the
// service runs natively): set by the environment.
//   KESTRUNE_TEST_SERVICE           plain-HTTP base URL of a running reference service,
//                                   e.g. http://127.0.0.1:PORT. Start it with
//                                   `--https --port 0 --plain-port 0`: it then prints two
//                                   lines, "listening on https://..." and "listening on
//                                   http://...", both over one state.
//   KESTRUNE_TEST_SERVICE_HTTPS     its TLS base URL, for fixtures with `https = true`
//                                   (https://localhost:PORT; Schannel does not match IP
//                                   entries of a certificate).
//   KESTRUNE_TEST_SERVICE_CA        its certificate (the service's TLS_DIR/cert.pem) as a
//                                   path the test program can open; default: the path the
//                                   service reports.
//   KESTRUNE_TEST_SERVICE_DATA_DIR  its data folder as the test program names it; default:
//                                   the path the service reports.
// The constructor starts nothing: it sends POST /admin/reset {"args": [...]} (the fixture's
// extra arguments) to KESTRUNE_TEST_SERVICE, which brings the service back to a fresh start
// with those arguments (400 for arguments that do not parse or would change its port, TLS
// or data folder). The destructor leaves the service running. All the fixture's own calls
// (admin(), request(), stats() ...) go over the plain URL, also for an https fixture: only
// url() is the TLS one, for the client under test. Arguments naming files (--installer)
// must name files the service itself can open.
// One fixture at a time: a second one alive in the same program throws, because its reset
// would wipe what the first arranged. What only a child process has (pid(), log(),
// peak_rss_kib(), stop()) throws std::logic_error; tests that need it skip when external().
#pragma once

#include "temp_dir.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrune::testing {

// Header fields, names compared without regard to case (as HTTP does).
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, NoCaseLess>;

struct HttpReply {
    int status = 0;    // 0 when the request failed below HTTP
    std::string error; // transport failure, when status is 0
    std::string body;
    Headers headers;

    // The body as JSON; null when it is not JSON.
    nlohmann::json json() const;
};

struct RefServiceOptions {
    std::vector<std::string> args; // extra command-line arguments
    bool https = false;
    // With https: a plain HTTP listener too, over the same state (plain_url()).
    bool plain_listener = false;
};

class ServiceProcess;

class RefService {
  public:
    explicit RefService(std::vector<std::string> args = {});
    explicit RefService(RefServiceOptions options);
    ~RefService();
    RefService(const RefService&) = delete;
    RefService& operator=(const RefService&) = delete;

    // Whether fixtures use an external service (KESTRUNE_TEST_SERVICE is set).
    static bool external();

    // Base URL, e.g. http://127.0.0.1:40123 (https://... with TLS).
    const std::string& url() const { return url_; }
    // The plain HTTP listener of an https service asked for one (plain_listener).
    const std::string& plain_url() const { return plain_url_; }
    // The certificate to trust for HTTPS; empty for plain HTTP.
    std::string ca_file() const { return ca_file_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    // Only with an own process; throw std::logic_error for an external service.
    pid_t pid() const;
    // What the service wrote to standard error.
    std::string log() const;

    // One request; never throws for an HTTP status.
    HttpReply request(const std::string& method, const std::string& path,
                      const std::string& body = {}, const std::string& content_type = {},
                      const Headers& headers = {}) const;
    // The same with "Authorization: Bearer <token>".
    HttpReply authed(const std::string& method, const std::string& path, const std::string& token,
                     const std::string& body = {}, const std::string& content_type = {},
                     Headers headers = {}) const;

    // An admin call; throws std::runtime_error unless it answers 2xx.
    nlohmann::json admin(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;
    nlohmann::json stats() const { return admin("GET", "/admin/stats"); }
    // Gives the fault's id; see Fault in tools/refservice/traffic.hpp for the fields.
    int inject_fault(const nlohmann::json& fault) const;
    void clear_faults() const { admin("DELETE", "/admin/faults"); }
    // Changes settings at run time (the names of GET /admin/config).
    nlohmann::json configure(const nlohmann::json& settings) const {
        return admin("POST", "/admin/config", settings);
    }
    // A linked device record ("device_token", "device_id", "login", "name").
    nlohmann::json create_device(const std::string& login = {}) const;

    // Peak resident memory of the service process in KiB (VmHWM).
    long peak_rss_kib() const;

    // Stops the service; gives its exit status (0 for a clean stop). Safe to call twice.
    int stop();

  private:
    void start_process(const RefServiceOptions& options);
    void use_external(const RefServiceOptions& options);
    const ServiceProcess& process(const char* what) const;

    std::optional<TempDir> temp_;
    std::unique_ptr<ServiceProcess> process_;
    std::filesystem::path data_dir_;
    std::string url_;     // for the client under test
    std::string ca_file_; // trusted for url_
    std::string plain_url_;
    std::string call_url_; // the fixture's own calls
    std::string call_ca_;  // trusted for call_url_
    bool holds_external_ = false;
};

} // namespace kestrune::testing
