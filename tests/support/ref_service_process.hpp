// kestrune-refservice as a child process of the test. Not on Windows, where the tests
// run under Wine and use a service started outside them.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrune::testing {

class ServiceProcess {
  public:
    // Starts the service with `args` (after the program name), standard error into
    // `log_path`, and waits for its "listening on" line; throws std::runtime_error when it
    // does not come.
    ServiceProcess(const std::vector<std::string>& args, std::filesystem::path log_path);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The URL of the first "listening on" line, and of the plain HTTP listener
    // that `--plain-port` adds (a second line), or empty.
    const std::string& url() const { return url_; }
    const std::string& plain_url() const { return plain_url_; }
    pid_t pid() const { return pid_; }
    std::string log() const;
    // VmHWM of the running process in KiB; -1 when unknown.
    long peak_rss_kib() const;
    // SIGTERM, then SIGKILL after a bound; the exit status (0 for a clean stop), also when
    // called again.
    int stop();

  private:
    std::filesystem::path log_path_;
    std::string url_;
    std::string plain_url_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int exit_status_ = -1;
};

} // namespace kestrune::testing
