// The local reference service as a child process of a test.
//
//   kestrune::testing::RefService svc({"--max-bytes", "1000"});
//   const auto record = svc.create_device();          // a linked device, no browser
//   svc.inject_fault({{"path", "/api/addon/clips"}, {"status", 503}, {"times", 1}});
//   ... point the client at svc.url() (and svc.ca_file() for HTTPS) ...
//   EXPECT_EQ(svc.stats()["upload_total"], 1);
//
// The destructor stops it (SIGTERM, then SIGKILL after a bound).
#pragma once

#include "temp_dir.hpp"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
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
};

class RefService {
  public:
    explicit RefService(std::vector<std::string> args = {});
    explicit RefService(RefServiceOptions options);
    ~RefService();
    RefService(const RefService&) = delete;
    RefService& operator=(const RefService&) = delete;

    // Base URL, e.g. http://127.0.0.1:40123 (https://... with TLS).
    const std::string& url() const { return url_; }
    // The certificate to trust for HTTPS; empty for plain HTTP.
    std::string ca_file() const;
    pid_t pid() const { return pid_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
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
    void start(const RefServiceOptions& options);

    TempDir temp_;
    std::filesystem::path data_dir_;
    std::filesystem::path tls_dir_;
    std::filesystem::path log_path_;
    bool https_ = false;
    std::string url_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int exit_status_ = -1;
};

} // namespace kestrune::testing
