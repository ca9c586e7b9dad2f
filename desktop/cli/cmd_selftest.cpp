// Not built yet: reports so instead of pretending to work.
#include "commands.hpp"
#include "events.hpp"

namespace kestrune::cli {

int cmd_selftest(HelperContext&) {
    emit(json{{"event", "error"}, {"error", "helper error: --selftest is not built yet"}});
    return 1;
}

} // namespace kestrune::cli
