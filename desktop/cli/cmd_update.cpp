// Not built yet: reports so instead of pretending to work.
#include "commands.hpp"
#include "events.hpp"

namespace kestrune::cli {
namespace {

int not_built(const char* flag) {
    emit(json{{"event", "error"},
              {"error", std::string("helper error: ") + flag + " is not built yet"}});
    return 1;
}

} // namespace

int cmd_check_update(HelperContext&) {
    return not_built("--check-update");
}
int cmd_download_update(HelperContext&) {
    return not_built("--download-update");
}
int cmd_install_update(HelperContext&) {
    return not_built("--install-update");
}

} // namespace kestrune::cli
