// Windows test programs run under Wine, which cannot wait for the native service it would
// start: they always use an external one (see ref_service.hpp).
#include "ref_service_process.hpp"

#include <stdexcept>

namespace kestrune::testing {

ServiceProcess::ServiceProcess(const std::vector<std::string>&, std::filesystem::path log_path)
    : log_path_(std::move(log_path)) {
    throw std::runtime_error("on Windows the tests use a reference service started outside "
                             "them: set KESTRUNE_TEST_SERVICE (see ref_service.hpp)");
}

ServiceProcess::~ServiceProcess() = default;

std::string ServiceProcess::log() const {
    return {};
}

long ServiceProcess::peak_rss_kib() const {
    return -1;
}

int ServiceProcess::stop() {
    return exit_status_;
}

} // namespace kestrune::testing
