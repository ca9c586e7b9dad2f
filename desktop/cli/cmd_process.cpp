// Not built yet: reports so instead of pretending to work.
#include "commands.hpp"
#include "events.hpp"

namespace kestrune::cli {

int cmd_process(HelperContext&) {
    emit(json{{"event", "error"}, {"error", "helper error: --process is not built yet"}});
    return 1;
}

} // namespace kestrune::cli
